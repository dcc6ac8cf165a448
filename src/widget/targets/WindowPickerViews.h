#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "widget/targets/WindowPicker.h"

namespace qv {

/// The picker's footing on the X display `display` (empty: $DISPLAY): the screens, the window manager's work
/// area and full-screen state, the pointer grab, the session-wide key monitor, the windows above, the shared
/// icon and window-list caches, the default notification centre, application activation, the signed-in
/// user's stored areas, the system clock and `mainExecutor`. The caller adds the inventory, the display
/// manager, the views, the count-in and the click sound.
WindowPickerServices x11PickerPlatform(std::string display, Executor& mainExecutor);

/// Asks the window manager of the X display `display` (empty: $DISPLAY) to activate `windowID`, as a pager
/// would.
void activateWindowOnX(const std::string& display, std::uint32_t windowID);

} // namespace qv
