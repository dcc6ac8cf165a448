/*
 * Derives the teleprompter's inks, symbols and fonts from the palette, the icon theme and the
 * application font. The functions keep no state between calls, so a view has to ask again after
 * its palette changes. The faded colours all go through primary(), which takes the window text
 * colour that panelPalette() sets for the dark or the light panel.
 */
#include "widget/teleprompter/views/TeleprompterLook.h"

#include "platform/ui/IconProvider.h"

#include <QApplication>
#include <QIcon>

#include <cmath>
#include <map>

namespace qv::TeleprompterLook {

namespace {

// Also the strength of the placeholder colour in panelPalette(), so hints and secondary text
// match.
constexpr double kSecondaryAlpha = 0.55;
constexpr double kTertiaryAlpha = 0.26;

// Theme names of the few symbols only the teleprompter draws, looked up where the shared icon provider has
// none.
const std::map<std::string_view, const char*>& ownSymbols() {
    static const std::map<std::string_view, const char*> table{
        {"minus", "list-remove"},
        {"plus", "list-add"},
        {"xmark", "window-close"},
        {"gauge.with.needle", "power-profile-balanced"},
    };
    return table;
}

} // namespace

QColor primary(const QPalette& palette, double alpha) {
    QColor color = palette.color(QPalette::WindowText);
    // The alpha is scaled, not replaced: a text colour already at 0.5 comes out at 0.275 for
    // secondary text.
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

QColor secondary(const QPalette& palette) {
    return primary(palette, kSecondaryAlpha);
}

QColor tertiary(const QPalette& palette) {
    return primary(palette, kTertiaryAlpha);
}

QPixmap symbol(std::string_view name, int points, const QColor& color) {
    QIcon icon = IconProvider::icon(name);
    if (icon.isNull()) {
        if (auto own = ownSymbols().find(name); own != ownSymbols().end()) {
            const QString theme = QString::fromLatin1(own->second);
            // The one-colour variant is preferred and the plain theme icon is the fallback:
            // "minus" tries "list-remove-symbolic", then "list-remove".
            icon = QIcon::fromTheme(theme + QStringLiteral("-symbolic"), QIcon::fromTheme(theme));
        }
    }
    if (icon.isNull()) {
        return {};
    }
    return IconProvider::tinted(icon, QSize(points, points), color);
}

QFont font(double points, QFont::Weight weight, bool monospacedDigits) {
    QFont font = QApplication::font();
    // The size is set in whole pixels, halves rounding up: 12.5 becomes 13.
    font.setPixelSize(static_cast<int>(std::lround(points)));
    font.setWeight(weight);
    // The program's font has digits of one width already; nothing more to ask for.
    (void)monospacedDigits;
    return font;
}

QPalette panelPalette(bool light) {
    QPalette palette;
    const QColor text = light ? QColor(0x1d, 0x1d, 0x1f) : QColor(0xf5, 0xf5, 0xf7);
    const QColor window = light ? QColor(0xf2, 0xf2, 0xf4) : QColor(0x24, 0x24, 0x27);
    // All three groups get the same colours, so the panel looks the same when its window is
    // inactive.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, window);
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::Button, window);
        QColor placeholder = text;
        placeholder.setAlphaF(static_cast<float>(kSecondaryAlpha));
        palette.setColor(group, QPalette::PlaceholderText, placeholder);
        // Text areas fill themselves with the base colour; a transparent one lets the panel show
        // through.
        palette.setColor(group, QPalette::Base, Qt::transparent);
    }
    return palette;
}

} // namespace qv::TeleprompterLook
