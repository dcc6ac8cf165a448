#pragma once

// The main window's contents until their own screens exist: the sign-in, the permission question, the
// critical update and the widget's panel. Each keeps a fixed size so the frameless main window follows it.

#include <functional>

#include <QSize>

class QWidget;

namespace qv {

inline constexpr QSize kSignInContentSize{512, 512};
/// The sign-in button's centre in the sign-in content (what an automated run clicks).
inline constexpr int kSignInButtonCentreX = 256;
inline constexpr int kSignInButtonCentreY = 374;
inline constexpr QSize kWidgetContentSize{320, 120};

/// One button, "Log in to ツQuorvia", that runs `logIn` (opens the sign-in page).
QWidget* makeSignInContent(std::function<void()> logIn);
/// What the permission screen asks, with a button that runs `proceed` (records that it was seen).
QWidget* makePermissionsContent(std::function<void()> proceed);
/// A critical update waits; nothing to do but wait for it.
QWidget* makeCriticalUpdateContent();
/// The widget's panel: the program's name, and the widget's global shortcuts bound while it is shown (its
/// controls are those shortcuts and the status menu).
QWidget* makeWidgetContent();

} // namespace qv
