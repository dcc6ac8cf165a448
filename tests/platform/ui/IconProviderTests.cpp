/*
 * Checks that IconProvider turns symbol names into icons that leave visible pixels, and gives a
 * null icon for an unknown name. Icons are rendered to a small image and searched for a pixel that
 * is not fully transparent.
 */
#include "platform/ui/IconProvider.h"

#include "support/ui/QtTestApp.h"

#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Converting to ARGB32 gives the pixels an alpha channel whatever format the pixmap had. An empty
// image skips both loops and counts as blank.
bool drawsSomething(const QIcon& icon) {
    const QImage image = icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 0) {
                return true;
            }
        }
    }
    return false;
}

TEST(IconProviderSymbols, EveryMappedSymbolDrawsAndUnknownOnesAreBlank) {
    for (const char* symbol :
         {"record.circle", "record.circle.fill", "stop.fill", "pause.fill", "play.fill", "gear.circle.fill",
          "command.circle.fill", "xmark.circle", "exclamationmark.triangle", "mic.slash.fill",
          "video.slash.fill", "display", "macwindow", "trash", "chevron.left", "chevron.right",
          "arrow.clockwise", "checkmark", "square.grid.2x2", "wifi.slash", "person.crop.circle",
          "text.alignleft", "eraser", "pencil.tip",
          // No theme draws these: the program's own drawings stand in.
          "hourglass.circle.fill", "questionmark"}) {
        const QIcon icon = IconProvider::icon(symbol);
        EXPECT_FALSE(icon.isNull()) << symbol;
        // A QIcon can be non-null and still paint nothing, so both checks are needed.
        EXPECT_TRUE(drawsSomething(icon)) << symbol;
    }
    EXPECT_TRUE(IconProvider::icon("no.such.symbol").isNull());
    // Views ask on every paint: they get the one icon, whose drawings it keeps.
    EXPECT_EQ(IconProvider::icon("stop.fill").cacheKey(), IconProvider::icon("stop.fill").cacheKey());
}

} // namespace
} // namespace qv
