#pragma once

// What the widget asks of the X display outside a capture: the state and place of windows, the work area and
// the pointer. It hands no xcb type to its users: X stays inside the platform's folders. Each call connects
// to `display` (":N", empty: $DISPLAY) on its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/Geometry.h"

namespace qv {

class X11Connection;

namespace X11Desktop {

/// Whether the display can be reached now.
bool displayReachable(const std::string& display);

/// Whether the window manager shows `windowID` full screen (_NET_WM_STATE holds _NET_WM_STATE_FULLSCREEN);
/// false for a window without the property, none when the window or the display is gone.
std::optional<bool> windowFullScreen(const std::string& display, std::uint32_t windowID);

/// The desktop's work area (_NET_WORKAREA of the first desktop: the screen less the panels), in the desktop's
/// global coordinates; none without a window manager that sets it or without the display.
std::optional<Rect> workArea(const std::string& display);

/// Asks the window manager to raise and focus `windowID` (_NET_ACTIVE_WINDOW, as a pager asks); false when
/// the display cannot be reached.
bool activateWindow(const std::string& display, std::uint32_t windowID);

/// The pointer's position on the display, asked on one connection kept for the next question (and made
/// again when it broke). Safe to ask from any thread.
class PointerLocator {
public:
    explicit PointerLocator(std::string display);
    ~PointerLocator();
    PointerLocator(const PointerLocator&) = delete;
    PointerLocator& operator=(const PointerLocator&) = delete;

    /// In the desktop's global coordinates; none when the display cannot be reached.
    std::optional<Point> location();

private:
    std::string display_;
    std::mutex mutex_;
    std::unique_ptr<X11Connection> connection_;
};

} // namespace X11Desktop
} // namespace qv
