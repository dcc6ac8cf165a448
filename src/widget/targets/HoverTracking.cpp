/*
 * Answers what lies under the pointer during a pick and which part of a screen a full-screen
 * window's recording covers. The functions keep no state: geometry comes in as arguments, and the
 * last two ask the X desktop on each call.
 */
#include "widget/targets/HoverTracking.h"

#include <algorithm>

#include "platform/capture/X11Desktop.h"
#include "widget/targets/RectGeometry.h"

namespace qv {
namespace {

bool isTitled(const Window& window) {
    return window.title && !window.title->empty();
}

} // namespace

std::optional<ScreenDescription> screenAt(const std::vector<ScreenDescription>& screens, Point point) {
    for (const ScreenDescription& screen : screens) {
        if (rectContainsPoint(screen.frame, point)) {
            return screen;
        }
    }
    return std::nullopt;
}

std::optional<Window> hoveredWindow(const std::vector<Window>& candidates,
                                    const std::vector<Window>& windowList, Point point) {
    std::vector<const Window*> under;
    for (const Window& window : candidates) {
        if (window.windowLayer == kNormalWindowLayer && isTitled(window) &&
            rectContainsPoint(window.frame, point)) {
            under.push_back(&window);
        }
    }
    if (under.empty()) {
        return std::nullopt;
    }
    // The candidates settle what is under the point, this list settles what is in front. With
    // candidates 7 and 9 under the point and a list of 3, 9, 7, window 9 wins, and the candidate's
    // own description is returned, not the list's entry.
    for (const Window& entry : windowList) {
        if (!entry.isOnScreen || entry.windowLayer != kNormalWindowLayer || !isTitled(entry)) {
            continue;
        }
        auto match = std::find_if(under.begin(), under.end(), [&](const Window* candidate) {
            return candidate->windowID == entry.windowID;
        });
        if (match != under.end()) {
            return **match;
        }
    }
    return std::nullopt;
}

Rect fullScreenCrop(const ScreenDescription& screen, const Rect& visibleFrame, bool onFirstScreen) {
    // Without a panel at the top there is no strip to leave out: the crop never reaches above the screen.
    const double inset =
        onFirstScreen ? std::max(0.0, (visibleFrame.origin.y - screen.frame.origin.y) - 1.0) : 0.0;
    // A work area starting 32 below the top of a 1920 by 1080 first screen gives an inset of 31
    // and a crop 1920 wide and 1049 high.
    return Rect(0, inset, screen.frame.size.width, screen.frame.size.height - inset);
}

std::optional<bool> isWindowFullScreenOnX(const std::string& display, std::uint32_t windowID) {
    return X11Desktop::windowFullScreen(display, windowID);
}

Rect visibleFrameOnX(const std::string& display, const ScreenDescription& screen) {
    if (const std::optional<Rect> area = X11Desktop::workArea(display)) {
        // The work area can reach past this screen, so it is cut to the frame. If nothing is left,
        // the whole frame is used, as when there is no area.
        const Rect visible = rectIntersection(*area, screen.frame);
        if (!isEmptyRect(visible)) {
            return visible;
        }
    }
    return screen.frame;
}

} // namespace qv
