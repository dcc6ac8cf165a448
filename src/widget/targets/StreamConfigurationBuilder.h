#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/QuorviaLogger.h"
#include "core/model/DeviceSpec.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/ShareableTargets.h"
#include "platform/capture/StreamConfiguration.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/Screens.h"

namespace qv {

/// What the screen capture controller knows about its target after building a configuration.
struct ScreenTargetFacts {
    int scaleFactor = 1;
    std::optional<std::string> displayName;
    std::optional<std::uint32_t> keyDisplayId;
    /// Kept from the previous build when no key display is known.
    bool supportsP3 = true;
    std::optional<DisplaySpec> displaySpec;
    std::optional<AreaSpec> areaSpec;
    std::optional<WindowSpec> windowSpec;
};

/// What a configuration build reads of the machine, gathered by the caller (screens on the main thread).
struct StreamConfigurationContext {
    /// Main screen first.
    std::vector<ScreenDescription> screens;
    /// Whether a display's colour space is Display P3.
    std::function<bool(std::uint32_t displayID)> isDisplayP3 = [](std::uint32_t) {
        return false;
    };
    /// A display's bounds in global points; the zero rectangle when unknown.
    std::function<Rect(std::uint32_t displayID)> displayBounds = [](std::uint32_t) {
        return Rect();
    };
    /// The preference "hideCursor"; the cursor shows unless it holds true.
    std::optional<bool> hideCursor;
    std::uint64_t physicalMemory = 0;
    bool isLowMemory = false;
    int thermalState = 0;
};

inline constexpr int kMaximumCaptureWidth = 4096;
inline constexpr int kMaximumCaptureHeight = 2304;

/// Points to pixels at `scale`, scaled down (aspect kept) to fit 4096 x 2304; truncated to integers.
std::pair<int, int> clampCaptureSize(double width, double height, int scale);

/// The stream configuration for `target`; updates `facts` (scale, name, key display, P3, the target's spec
/// record) and logs the configuration through `logger`.
StreamConfiguration makeStreamConfiguration(const CaptureTarget& target, ScreenTargetFacts& facts,
                                            const StreamConfigurationContext& context,
                                            const QuorviaLogger& logger);

/// The window captured through the display that shows most of it, cropped to that display; none when the
/// enumeration fails, the window is on no display, or the crop is empty.
Task<std::optional<CaptureTarget>> anchoredWindowTarget(std::shared_ptr<const CaptureInventory> inventory,
                                                        std::shared_ptr<const ShareableWindow> window);

/// "(x, y, width, height)" with every number written as a floating-point value ("10.0").
std::string describeRect(const Rect& rect);

} // namespace qv
