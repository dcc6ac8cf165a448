/*
 * Checks that painting a picture in bands gives the same pixels as one drawImage call. A table
 * varies size, format, pixel ratio and clip, and each row is painted both ways onto canvases
 * prepared alike. The two canvases are then compared as whole images, so a single differing pixel
 * fails the row.
 */
#include "coreui/Drawing.h"

#include "support/ui/QtTestApp.h"

#include <QPainter>
#include <QRegion>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A picture whose every pixel differs from its neighbours, so a band drawn a row off or short shows.
QImage patterned(QSize size, QImage::Format format, qreal ratio) {
    QImage image(size, format);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            // Translucent formats get alphas from 96 to 255: at x=10, y=5 the sum is 85, giving
            // 181. RGB32 has no alpha channel, so it gets 255.
            const int alpha = format == QImage::Format_RGB32 ? 255 : 96 + (x * 7 + y * 3) % 160;
            image.setPixelColor(x, y, QColor((x * 5) % 256, (y * 11) % 256, (x + y) % 256, alpha));
        }
    }
    // The ratio leaves the pixels alone and changes the size drawn: 96 by 130 pixels at ratio 2
    // cover 48 by 65 logical units.
    image.setDevicePixelRatio(ratio);
    return image;
}

TEST(DrawImageInBands, DrawsWhatOneDrawImageDrawsUnderEveryClip) {
    struct Row {
        const char* name;
        QSize size; // in device pixels
        QImage::Format format;
        qreal ratio;
        bool ellipseClip; // a clip that is no rectangle, as a shaped window's
    };
    const std::vector<Row> rows{
        {"opaque picture, unclipped, rows not a whole number of bands",
         {240, 201},
         QImage::Format_RGB32,
         1,
         false},
        {"opaque picture under an elliptic clip", {240, 200}, QImage::Format_RGB32, 1, true},
        {"translucent plate under an elliptic clip", {60, 40}, QImage::Format_ARGB32_Premultiplied, 1, true},
        {"a picture at twice the pixels", {96, 130}, QImage::Format_ARGB32_Premultiplied, 2, true},
        {"fewer rows than a band", {30, 7}, QImage::Format_RGB32, 1, false},
    };
    const QPoint at(3, 5);
    for (const Row& row : rows) {
        const QImage picture = patterned(row.size, row.format, row.ratio);
        // Leaves 12 logical units beyond the picture in both directions. With the offset (3, 5), 9
        // remain on the right and 7 below, so nothing is cut off by the canvas edge.
        const QSize canvasSize = row.size + QSize(12, 12) * row.ratio;
        const auto draw = [&](bool inBands) {
            QImage canvas(canvasSize, QImage::Format_ARGB32_Premultiplied);
            canvas.fill(QColor(20, 200, 60, 200));
            canvas.setDevicePixelRatio(row.ratio);
            QPainter painter(&canvas);
            if (row.ellipseClip) {
                // The painter works in logical units, so the size in device pixels is divided by
                // the ratio to make the ellipse fit the picture.
                painter.setClipRegion(QRegion(QRect(at, row.size / row.ratio), QRegion::Ellipse));
            }
            if (inBands) {
                drawImageInBands(painter, at, picture);
            } else {
                painter.drawImage(at, picture);
            }
            // Painting must end before the canvas is returned, since the painter still refers to
            // it.
            painter.end();
            return canvas;
        };
        const QImage banded = draw(true);
        const QImage whole = draw(false);
        ASSERT_EQ(banded.size(), whole.size()) << row.name;
        EXPECT_TRUE(banded == whole) << row.name;
        // The picture really landed: the canvas is not left as it was filled.
        EXPECT_NE(banded.pixelColor(banded.width() / 2, banded.height() / 2), QColor(20, 200, 60, 200))
            << row.name;
    }
}

} // namespace
} // namespace qv
