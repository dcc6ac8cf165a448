#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Geometry.h"

namespace qv {

/// One screen as the window layer sees it, in the desktop's global points.
struct ScreenDescription {
    /// The display identifier the screen shows; none when the window layer cannot tell.
    std::optional<std::uint32_t> displayID;
    Rect frame;
    double backingScaleFactor = 1;
    std::string localizedName;
};

/// The screens in the window layer's order, the main screen first. Read on the main thread.
using ScreenList = std::function<std::vector<ScreenDescription>()>;

} // namespace qv
