#pragma once

// The main window's contents where their own screens cannot show: the critical update without an updater, and
// the widget's panel without a capture platform.
// Each keeps a fixed size so the frameless main window follows it.

#include <functional>

#include <QSize>

class QWidget;

namespace qv {

inline constexpr QSize kSignInContentSize{512, 512};
inline constexpr QSize kWidgetContentSize{320, 120};

/// A critical update waits; nothing to do but wait for it.
QWidget* makeCriticalUpdateContent();
/// The widget's panel when no capture platform could start (no display to record): the program's name; the
/// status menu still signs in, shows the uploads and quits.
QWidget* makeWidgetContent();

} // namespace qv
