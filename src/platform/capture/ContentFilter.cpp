/*
 * Builds the five capture choices and answers, for a given window, whether a choice records it.
 * Each factory sets the kind and just the fields that kind uses, leaving the others empty, so the
 * kind decides how the shared window list is read: as included, excluded or excepted windows. The
 * per-window answer switches on that kind and tests the lists through two small search helpers.
 */
#include "platform/capture/ContentFilter.h"

#include <algorithm>

namespace qv {

namespace {

bool listsWindow(const std::vector<Window>& windows, std::uint32_t id) {
    return std::any_of(windows.begin(), windows.end(), [id](const Window& w) { return w.windowID == id; });
}

// An unknown process id matches no application, so such a window is left out of the including form
// and kept by the excluding one.
bool listsApplication(const std::vector<RunningApplication>& apps, std::optional<pid_t> pid) {
    return pid && std::any_of(apps.begin(), apps.end(),
                              [pid](const RunningApplication& a) { return a.processID == *pid; });
}

} // namespace

ContentFilter ContentFilter::desktopIndependentWindow(Window window) {
    ContentFilter filter;
    filter.kind_ = Kind::desktopIndependentWindow;
    filter.window_ = std::move(window);
    return filter;
}

ContentFilter ContentFilter::display(Display display, std::vector<Window> includingWindows) {
    ContentFilter filter;
    filter.kind_ = Kind::displayIncludingWindows;
    filter.display_ = display;
    filter.windows_ = std::move(includingWindows);
    return filter;
}

ContentFilter ContentFilter::display(Display display, std::vector<RunningApplication> includingApplications,
                                     std::vector<Window> exceptingWindows) {
    ContentFilter filter;
    filter.kind_ = Kind::displayIncludingApplications;
    filter.display_ = display;
    filter.applications_ = std::move(includingApplications);
    // Here the window list takes windows away from the listed applications; in
    // displayExcludingApplications the same list gives windows back.
    filter.windows_ = std::move(exceptingWindows);
    return filter;
}

ContentFilter ContentFilter::displayExcludingWindows(Display display, std::vector<Window> excludingWindows) {
    ContentFilter filter;
    filter.kind_ = Kind::displayExcludingWindows;
    filter.display_ = display;
    filter.windows_ = std::move(excludingWindows);
    return filter;
}

ContentFilter
ContentFilter::displayExcludingApplications(Display display,
                                            std::vector<RunningApplication> excludingApplications,
                                            std::vector<Window> exceptingWindows) {
    ContentFilter filter;
    filter.kind_ = Kind::displayExcludingApplications;
    filter.display_ = display;
    filter.applications_ = std::move(excludingApplications);
    filter.windows_ = std::move(exceptingWindows);
    return filter;
}

bool ContentFilter::showsDesktop() const {
    return kind_ == Kind::displayExcludingWindows || kind_ == Kind::displayExcludingApplications;
}

bool ContentFilter::capturesWindow(std::uint32_t windowID, std::optional<pid_t> processID) const {
    switch (kind_) {
    case Kind::desktopIndependentWindow:
        return window_ && window_->windowID == windowID;
    case Kind::displayIncludingWindows:
        return listsWindow(windows_, windowID);
    case Kind::displayIncludingApplications:
        return listsApplication(applications_, processID) && !listsWindow(windows_, windowID);
    case Kind::displayExcludingWindows:
        return !listsWindow(windows_, windowID);
    case Kind::displayExcludingApplications:
        // An excepted window wins over its application: with process 500 excluded and window 8
        // excepted, window 7 of that process gives false || false and is left out, while window 8
        // gives false || true and stays.
        return !listsApplication(applications_, processID) || listsWindow(windows_, windowID);
    }
    return false;
}

} // namespace qv
