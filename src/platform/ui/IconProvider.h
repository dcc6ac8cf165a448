#pragma once

#include <optional>
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace qv {

/// Icons by the symbol names the views use ("record.circle.fill", "gear.circle.fill", ...).
///
/// Each symbol name maps to an icon name of the freedesktop naming scheme, looked up in the desktop's icon
/// theme (the Adwaita theme, installed with the program's dependencies, when the desktop sets none). Where
/// the theme lacks it, the program's own drawing of the most used icons serves; an unknown symbol, or one
/// neither has, gives a null icon (drawn as nothing). Main thread.
class IconProvider {
public:
    /// The icon of `symbolName`.
    static QIcon icon(std::string_view symbolName);
    /// `icon` drawn at `size` in one colour, as symbol images take the colour of the text around them.
    static QPixmap tinted(const QIcon& icon, const QSize& size, const QColor& color);
    /// The theme icon name `symbolName` maps to, if any.
    static std::optional<QString> themeIconName(std::string_view symbolName);
};

} // namespace qv
