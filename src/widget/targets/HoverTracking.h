#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Geometry.h"
#include "platform/capture/ShareableContent.h"
#include "widget/targets/Screens.h"

namespace qv {

// Hit-testing of the pointer during a pick. Everything is in the desktop's global coordinates (origin at the
// top-left of the first screen, y down), the coordinates of the pointer, the screens and the windows alike.

/// The first screen whose frame contains `point` (minimum edges in, maximum edges out).
std::optional<ScreenDescription> screenAt(const std::vector<ScreenDescription>& screens, Point point);

/// The window a window pick hovers at `point`: of the pick's `candidates` (the environment's windows) those
/// that contain the point, sit at the normal layer and have a title; of these, the one named first in
/// `windowList` (front to back) by an entry that is on screen, at the normal layer and titled. None when no
/// such window lies under the pointer.
std::optional<Window> hoveredWindow(const std::vector<Window>& candidates,
                                    const std::vector<Window>& windowList, Point point);

/// The part of a full-screen window's screen that is recorded: the screen below the strip the desktop keeps
/// for itself at the top (its panel), less one point, on the first screen; the whole screen elsewhere. In the
/// screen's own coordinates.
Rect fullScreenCrop(const ScreenDescription& screen, const Rect& visibleFrame, bool onFirstScreen);

/// Whether the window manager shows `windowID` in full screen on the X display `display` (empty: $DISPLAY);
/// none when it cannot tell (no such window, no connection).
std::optional<bool> isWindowFullScreenOnX(const std::string& display, std::uint32_t windowID);

/// The part of the first screen left to windows (the window manager's work area); the screen's frame when
/// the window manager publishes none.
Rect visibleFrameOnX(const std::string& display, const ScreenDescription& screen);

} // namespace qv
