#pragma once

#include <optional>
#include <vector>

#include "platform/capture/ShareableContent.h"

namespace qv {

/// What a capture stream records: one window on its own, or a display with a choice of the windows on it.
///
/// The five forms:
/// - desktopIndependentWindow(w): the window alone, wherever it is, also when covered by other windows.
/// - display(d, includingWindows): only the listed windows, over black.
/// - display(d, includingApplications, exceptingWindows): only the windows of the listed applications, less
///   the excepted windows, over black.
/// - display(d, excludingWindows): the display with the listed windows left out.
/// - display(d, excludingApplications, exceptingWindows): the display with the windows of the listed
///   applications left out, except the excepted windows, which stay.
/// Applications match by process id; windows by window id.
class ContentFilter {
public:
    enum class Kind {
        desktopIndependentWindow,
        displayIncludingWindows,
        displayIncludingApplications,
        displayExcludingWindows,
        displayExcludingApplications,
    };

    static ContentFilter desktopIndependentWindow(Window window);
    static ContentFilter display(Display display, std::vector<Window> includingWindows);
    static ContentFilter display(Display display, std::vector<RunningApplication> includingApplications,
                                 std::vector<Window> exceptingWindows);
    static ContentFilter displayExcludingWindows(Display display, std::vector<Window> excludingWindows);
    static ContentFilter displayExcludingApplications(Display display,
                                                      std::vector<RunningApplication> excludingApplications,
                                                      std::vector<Window> exceptingWindows);

    Kind kind() const { return kind_; }
    /// The display of the display forms; none for a desktop-independent window.
    const std::optional<Display>& display() const { return display_; }
    /// The window of the desktop-independent form; none otherwise.
    const std::optional<Window>& window() const { return window_; }
    /// The listed windows (included, excluded or excepted, by kind) and applications.
    const std::vector<Window>& windows() const { return windows_; }
    const std::vector<RunningApplication>& applications() const { return applications_; }

    /// Whether the filter shows the desktop and every window it does not name (the excluding forms), rather
    /// than only the windows it names over black (the including forms).
    bool showsDesktop() const;
    /// Whether the window with this id and owning process appears in the capture.
    bool capturesWindow(std::uint32_t windowID, std::optional<pid_t> processID) const;

private:
    ContentFilter() = default;

    Kind kind_ = Kind::displayExcludingWindows;
    std::optional<Display> display_;
    std::optional<Window> window_;
    std::vector<Window> windows_;
    std::vector<RunningApplication> applications_;
};

} // namespace qv
