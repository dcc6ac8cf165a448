#pragma once

// The colours and symbols the teleprompter's views share. The panel is dark, or light with the "Light theme"
// option: each view takes its colours from the palette it is given, never from the system's appearance.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPixmap>

#include <string_view>

namespace qv::TeleprompterLook {

/// The text colour of `palette` (labels, symbols), its alpha scaled by `alpha`: every faded stroke and fill
/// of the teleprompter is this colour.
QColor primary(const QPalette& palette, double alpha = 1.0);
/// Secondary text: the primary colour at 55 %.
QColor secondary(const QPalette& palette);
/// Tertiary text: the primary colour at 26 %.
QColor tertiary(const QPalette& palette);

/// The symbol `name` drawn `points` square in `color`; a null pixmap when no icon is known for it.
QPixmap symbol(std::string_view name, int points, const QColor& color);

/// The application font at `points`, of `weight`; `monospacedDigits` keeps numbers from jumping as they
/// change.
QFont font(double points, QFont::Weight weight, bool monospacedDigits = false);

/// The dark and the light palette of the panel.
QPalette panelPalette(bool light);

} // namespace qv::TeleprompterLook
