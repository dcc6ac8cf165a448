#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/base/Geometry.h"

namespace qv {

// What can be captured on this desktop: displays, windows and the applications that own them. Geometry is in
// points in the global desktop space (origin at the top-left of the X screen, y down); pixels = points x the
// display's scale.

/// A running application with a window on the desktop (or this program itself).
struct RunningApplication {
    /// The desktop-entry id ("org.example.Editor") when the application has a .desktop file, else the name of
    /// its executable; this program's own bundle identifier for this process.
    std::string bundleIdentifier;
    std::string applicationName;
    pid_t processID = 0;
    friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

/// One monitor. `displayID` stays the same across enumerations while the monitor stays connected.
struct Display {
    std::uint32_t displayID = 0;
    /// Size in pixels.
    int width = 0;
    int height = 0;
    /// Position and size in points.
    Rect frame;
    friend bool operator==(const Display&, const Display&) = default;
};

/// Window levels as the window manager's type and state hints place them.
inline constexpr int kDesktopWindowLayer = -2147483623;
inline constexpr int kBelowWindowLayer = -1;
inline constexpr int kNormalWindowLayer = 0;
inline constexpr int kFloatingWindowLayer = 3;
inline constexpr int kDockWindowLayer = 20;

/// One top-level window, identified by its X window id.
struct Window {
    std::uint32_t windowID = 0;
    /// The client area in points.
    Rect frame;
    std::optional<std::string> title;
    int windowLayer = kNormalWindowLayer;
    /// Mapped, not minimised, on the current workspace.
    bool isOnScreen = false;
    /// Whether the window manager marks it as the active window.
    bool isActive = false;
    std::optional<RunningApplication> owningApplication;
    friend bool operator==(const Window&, const Window&) = default;
};

/// One enumeration. Windows are front to back (the topmost first); applications in order of their first
/// window, this program last when it has no window.
struct ShareableContent {
    std::vector<Display> displays;
    std::vector<Window> windows;
    std::vector<RunningApplication> applications;
};

/// What changed on the desktop, as change notices report it.
enum class ShareableContentChange {
    displays, // a monitor was added, removed, moved or resized, or the scale changed
    windows,  // a window appeared, went away, moved, was restacked, retitled, or the workspace changed
};

/// A subscription to change notices; dropping it ends the notices.
class ShareableContentSubscription {
public:
    ShareableContentSubscription() = default;
    explicit ShareableContentSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ShareableContentSubscription(ShareableContentSubscription&& other) noexcept;
    ShareableContentSubscription& operator=(ShareableContentSubscription&& other) noexcept;
    ~ShareableContentSubscription();

private:
    std::function<void()> cancel_;
};

/// The enumeration of shareable content.
///
/// Contract of every implementation:
/// - enumerate() blocks while it asks the window system (run it through runBlocking) and may be called from
///   any thread; it throws qv::Error when the desktop cannot be reached.
/// - `excludingDesktopWindows` leaves out the desktop (background and icon) windows; `onScreenWindowsOnly`
///   leaves out windows that are not on screen.
/// - subscribe(): `onChange` is called on a thread of the provider after every change, with no lock held,
///   until the subscription is dropped. Bursts are not merged: debounce in the caller.
class ShareableContentProvider {
public:
    virtual ~ShareableContentProvider() = default;
    virtual ShareableContent enumerate(bool excludingDesktopWindows, bool onScreenWindowsOnly) = 0;
    [[nodiscard]] virtual ShareableContentSubscription
    subscribe(std::function<void(ShareableContentChange)> onChange) = 0;
};

} // namespace qv
