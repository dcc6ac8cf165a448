#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capture/DesktopEntries.h"
#include "platform/capture/ShareableContent.h"

namespace qv {

// Its X connection stays inside platform/capture: the header hands no xcb type to the capture's users.
class X11Connection;

/// Shareable content of an X display: monitors from RandR, windows from the window manager's EWMH lists,
/// applications from the windows' processes and the installed .desktop files.
///
/// - Display ids are the RandR output of each monitor (stable while it stays connected); a display without
///   RandR monitors is one display with id 1.
/// - The scale is the "Xft.dpi" resource / 96, rounded, at least 1; points = pixels / scale.
/// - Windows come from _NET_CLIENT_LIST_STACKING (without a window manager: the mapped children of the
///   root). Desktop windows are those of type _NET_WM_WINDOW_TYPE_DESKTOP.
/// - This process's own windows and application carry `ownBundleIdentifier`.
/// - Change notices: RandR screen and output changes (displays); client list, stacking, workspace, window
///   geometry and title changes (windows); read by a thread of the provider with its own connection.
class X11ShareableContent final : public ShareableContentProvider {
public:
    /// Connects lazily; `displayName` empty means $DISPLAY.
    X11ShareableContent(std::string displayName, std::string ownBundleIdentifier);
    ~X11ShareableContent() override;

    ShareableContent enumerate(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    ShareableContentSubscription subscribe(std::function<void(ShareableContentChange)> onChange) override;

    /// The enumeration on a given connection, shared with the capture stream.
    static ShareableContent enumerate(X11Connection& connection, DesktopEntries& entries,
                                      const std::string& ownBundleIdentifier, bool excludingDesktopWindows,
                                      bool onScreenWindowsOnly);
    /// The desktop scale of the display (see above).
    static int scaleOf(X11Connection& connection);
    /// The displays alone, at `scale`.
    static std::vector<Display> displays(X11Connection& connection, int scale);

private:
    struct Watcher;

    std::string displayName_;
    std::string ownBundleIdentifier_;
    DesktopEntries entries_;
    std::mutex mutex_;
    std::unique_ptr<X11Connection> connection_;
    std::shared_ptr<Watcher> watcher_;
};

} // namespace qv
