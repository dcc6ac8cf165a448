#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "support/XvfbSession.h"

class QPoint;
class QWidget;

namespace qv {

/// The main() of a test program of views (linked in from this library when the program has no main of its
/// own): makes the QApplication on Qt's offscreen platform with its main executor installed as the process's
/// main executor, runs every test, and tears the application down.
int runTestsOffscreen(int argc, char** argv);

/// The main() of a test program whose views need a real X server: starts a private Xvfb with openbox (of
/// `options`' size), runs `prepare` on it (a monitor layout, say), makes the QApplication on it (xcb
/// platform) with its main executor installed, runs every test, and tears the application down before the
/// server.
int runTestsOnPrivateX(int argc, char** argv, XvfbOptions options = {1280, 800, true},
                       const std::function<bool(const XvfbSession&)>& prepare = {});
/// The server of runTestsOnPrivateX (for xdotool and xprop runs).
const XvfbSession& privateX();
/// Clicks the left button at `point` of `widget` (in its coordinates) on the server of runTestsOnPrivateX,
/// as a person would; false when xdotool failed. Blocks until the events are sent: run the loop after it.
bool clickOnPrivateX(const QWidget& widget, QPoint point);

/// Runs the Qt event loop until `done` holds; false when `timeout` passes first (a failing test, never a
/// wait for quiet).
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Runs the pending events of the loop (zero-delay timers and posted work) a few turns.
void settleEvents();

/// Grabs `widget` into a PNG at `path` (for a person to look at) and returns the image's path.
std::filesystem::path grabToFile(QWidget* widget, const std::filesystem::path& path);

} // namespace qv
