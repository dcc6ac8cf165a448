#include "widget/targets/HoverTracking.h"

#include <algorithm>

#include "platform/base/Error.h"
#include "platform/capture/X11Connection.h"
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
    return Rect(0, inset, screen.frame.size.width, screen.frame.size.height - inset);
}

std::optional<bool> isWindowFullScreenOnX(const std::string& display, std::uint32_t windowID) {
    try {
        X11Connection x11(display);
        const auto state =
            x11.readProperty(x11.requestProperty(windowID, x11.atom("_NET_WM_STATE"), XCB_ATOM_ATOM));
        if (!state) {
            // A managed window without the property simply has no state set.
            auto* attributes = xcb_get_window_attributes_reply(
                x11.get(), xcb_get_window_attributes(x11.get(), windowID), nullptr);
            const bool exists = attributes != nullptr;
            std::free(attributes);
            return exists ? std::optional<bool>(false) : std::nullopt;
        }
        const std::vector<std::uint32_t> atoms = X11Connection::words(state);
        const xcb_atom_t fullScreen = x11.atom("_NET_WM_STATE_FULLSCREEN");
        return std::find(atoms.begin(), atoms.end(), fullScreen) != atoms.end();
    } catch (const Error&) {
        return std::nullopt;
    }
}

Rect visibleFrameOnX(const std::string& display, const ScreenDescription& screen) {
    try {
        X11Connection x11(display);
        const auto workArea = X11Connection::words(
            x11.readProperty(x11.requestProperty(x11.root(), x11.atom("_NET_WORKAREA"), XCB_ATOM_CARDINAL)));
        if (workArea.size() >= 4) {
            const Rect area{static_cast<double>(static_cast<std::int32_t>(workArea[0])),
                            static_cast<double>(static_cast<std::int32_t>(workArea[1])),
                            static_cast<double>(workArea[2]), static_cast<double>(workArea[3])};
            const Rect visible = rectIntersection(area, screen.frame);
            if (!isEmptyRect(visible)) {
                return visible;
            }
        }
    } catch (const Error&) {
    }
    return screen.frame;
}

} // namespace qv
