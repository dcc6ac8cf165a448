#pragma once

// The main window's contents until their own screens exist: the critical update and the widget's panel.
// Each keeps a fixed size so the frameless main window follows it.

#include <functional>

#include <QSize>

class QWidget;

namespace qv {

inline constexpr QSize kSignInContentSize{512, 512};
inline constexpr QSize kWidgetContentSize{320, 120};

/// A critical update waits; nothing to do but wait for it.
QWidget* makeCriticalUpdateContent();
/// The widget's panel: the program's name, `menuButton` (owned; none: no menu) at its top-right corner, and
/// the widget's global shortcuts bound while it is shown (its other controls are those shortcuts and the
/// status menu).
QWidget* makeWidgetContent(QWidget* menuButton = nullptr);

} // namespace qv
