#pragma once

#include <string_view>

#include <QColor>
#include <QIcon>

namespace qv {

/// The shared look of the program's windows: named colours and one image of the shared UI kit's own
/// catalogue, and the colours of the application's main catalogue.
namespace Palette {

/// "CustomRed", "CustomGreen", "MainFont", "Section", "Warning" of the kit's catalogue; an invalid colour for
/// any other name. Each name is read once and shared afterwards.
QColor color(std::string_view name);
inline QColor customRed() {
    return color("CustomRed");
}
inline QColor customGreen() {
    return color("CustomGreen");
}
inline QColor mainFont() {
    return color("MainFont");
}
inline QColor section() {
    return color("Section");
}
inline QColor warning() {
    return color("Warning");
}

/// The image "face-icon" of the kit's catalogue.
QIcon faceIcon();

/// A colour of the application's main catalogue (":/qv/app/colors.json", a JSON object of "#RRGGBB" texts,
/// which the application bundles); `fallback` when the application has none of that name.
QColor appColor(std::string_view name, const QColor& fallback);

} // namespace Palette

/// A colour from hexadecimal text: characters that are not letters or digits are trimmed from both ends;
/// 3 characters are RGB (each digit doubled), 6 are RRGGBB, 8 are AARRGGBB; the digits are read up to the
/// first non-hexadecimal character (nothing read gives 0, so "GG0000" is black); any other length gives the
/// nearly invisible colour (1, 1, 0) with alpha 1.
QColor hexColor(std::string_view text);

} // namespace qv
