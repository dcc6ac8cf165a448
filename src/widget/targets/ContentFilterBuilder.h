#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/ContentFilter.h"
#include "widget/targets/CaptureEnvironment.h"

namespace qv {

/// The preferences a content filter reads, afresh for every build.
struct ContentFilterPreferences {
    bool includeOwnWindowsInCapture = false; // "includeOwnWindowsInCapture"; missing is false
    bool hideDesktopIcons = false;           // "hideDesktopIcons"; only the Boolean true counts
    bool systemSound = false;                // "systemSound"; only the Boolean true counts
    static ContentFilterPreferences read(const UserDefaults& defaults);
};

/// What a content filter build reads of the window layer, gathered on the main thread by the caller.
struct ContentFilterContext {
    bool burnAnchoredWindowCapture = false;
    /// The camera bubble composited into the recording, which must stay visible.
    std::optional<std::uint32_t> burnedCameraWindowNumber;
    ContentFilterPreferences preferences;
    /// The main screen's frame; the zero rectangle when there is none.
    Rect mainScreenFrame;
    /// This program's windows, in the window layer's order.
    std::vector<OwnWindowDescription> ownWindows;
};

/// The filter that records `target` and hides the program's own windows (except the annotation overlay
/// and the burned camera bubble) unless the user asked for them. With `notBefore`, window lists come from an
/// enumeration begun at or after it. Never throws: failed enumerations give empty lists.
Task<ContentFilter> makeContentFilter(std::shared_ptr<const CaptureInventory> inventory, CaptureTarget target,
                                      std::optional<Clock::ContinuousTime> notBefore,
                                      ContentFilterContext context, QuorviaLogger logger);

} // namespace qv
