/*
 * Paints gradients, images and stretched SVG pictures with QPainter. The two functions draw
 * through the caller's painter and keep nothing between calls, while the widget holds its own SVG
 * renderer and draws it anew at each paint event.
 */
#include "coreui/Drawing.h"

#include <QPainter>
#include <QRadialGradient>

#include <algorithm>

namespace qv {

void fillRadialGradient(QPainter& painter, const QRectF& rect, QPointF centre, const QColor& from,
                        const QColor& to, double startRadius, double endRadius) {
    QRadialGradient gradient(centre, endRadius);
    gradient.setColorAt(0, from);
    // Stops are fractions of `endRadius`: radii 20 and 80 hold `from` up to 0.25. The test avoids
    // dividing by zero, and the cap keeps a larger start radius within the range 0 to 1.
    if (endRadius > 0 && startRadius > 0) {
        gradient.setColorAt(std::min(1.0, startRadius / endRadius), from);
    }
    gradient.setColorAt(1, to);
    painter.fillRect(rect, gradient);
}

void drawImageInBands(QPainter& painter, QPoint topLeft, const QImage& image) {
    // Rows in device pixels: at most two spans a row under the clips the widgets draw in stay below the
    // engine's split.
    constexpr int kBandRows = 32;
    // Rows count device pixels but the painter's target is in logical units: at ratio 2, row 32
    // lands 16 units down.
    const double ratio = image.devicePixelRatio();
    for (int row = 0; row < image.height(); row += kBandRows) {
        const int rows = std::min(kBandRows, image.height() - row);
        const QRectF source(0, row, image.width(), rows);
        painter.drawImage(QRectF(QPointF(topLeft) + QPointF(0, row / ratio), source.size() / ratio), image,
                          source);
    }
}

StretchedImage::StretchedImage(const QString& resource, QSize size, QWidget* parent)
    : QWidget(parent), renderer_(resource) {
    renderer_.setAspectRatioMode(Qt::IgnoreAspectRatio);
    setFixedSize(size);
}

void StretchedImage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer_.render(&painter, QRectF(rect()));
}

} // namespace qv
