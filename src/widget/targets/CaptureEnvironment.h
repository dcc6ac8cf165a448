#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/QuorviaLogger.h"
#include "core/model/CaptureSpec.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/capture/ShareableContent.h"
#include "platform/capture/ShareableTargets.h"
#include "widget/targets/CoalescingStaleCache.h"

namespace qv {

/// The cache every shareable-content enumeration of the program goes through. Variant true leaves the
/// desktop windows out (the environment), false keeps them (the window list).
using ShareableContentCache = CoalescingStaleCache<ShareableContent>;
inline constexpr const char* kShareableContentCacheName = "SCShareableContent";

/// The shared cache over `provider` (which must outlive it): enumerations run on `blockingPool`.
std::shared_ptr<ShareableContentCache> makeShareableContentCache(ShareableContentProvider& provider,
                                                                 Executor& underlying, Executor& blockingPool,
                                                                 Clock& clock);

// A window target without a display is captured on its own, wherever it is.
inline bool isStandAloneWindowTarget(const CaptureTarget& target) {
    const CaptureTarget::Window* window = target.asWindow();
    return window != nullptr && window->display == nullptr;
}

inline constexpr const char* kAnnotationOverlayTitle = "QuorviaAnnotationOverlay";
inline constexpr const char* kTeleprompterTitle = "QuorviaTeleprompter";

/// One of this program's own windows as the window layer knows it.
struct OwnWindowDescription {
    std::string className;
    std::string title;
    /// The window system's id of the window.
    std::int64_t windowNumber = 0;
    /// In the desktop's global points.
    Rect frame;
    bool isVisible = false;
};

/// Whether one of this program's windows titled "QuorviaAnnotationOverlay" is visible.
bool hasVisibleAnnotationOverlayWindow(const std::vector<OwnWindowDescription>& ownWindows);
/// Whether one of this program's windows titled "QuorviaTeleprompter" is visible.
bool hasVisibleTeleprompterWindow(const std::vector<OwnWindowDescription>& ownWindows);

/// How fresh a fetch must be.
struct Freshness {
    Clock::Duration maxAge{0};
    bool allowStale = false;
    std::optional<Clock::ContinuousTime> notBefore;
};

/// One enumeration without desktop windows, cleaned up for choosing a target.
struct CaptureEnvironment {
    std::vector<Display> displays;
    /// Sorted by owning application name (stable, byte order); windows without a named owner and this
    /// program's own windows are left out.
    std::vector<Window> windows;
    std::vector<RunningApplication> apps;
};

/// The enumerations the capture controller, the content filter, the display manager and the picker use.
class CaptureInventory {
public:
    /// `ownBundleIdentifier` identifies this program's windows (absent matches an absent identifier);
    /// background fetches run on `detachExecutor`.
    CaptureInventory(std::shared_ptr<ShareableContentCache> cache,
                     std::optional<std::string> ownBundleIdentifier, Executor& detachExecutor);

    /// Throws the enumeration's error. A successful fetch also refreshes the window list in the background.
    Task<CaptureEnvironment> environment(Freshness freshness) const;
    /// Every window, desktop and own windows included, in enumeration order; empty when enumeration fails.
    Task<std::vector<Window>> shareableWindows(Freshness freshness) const;
    /// Fills both variants (20 s); failures are ignored.
    Task<void> prewarmEnvironment() const;
    /// Whether a stand-alone window target is still listed (by id and owning process); true for every other
    /// target without enumerating.
    Task<bool> isWindowStillPresent(CaptureTarget target) const;

    bool isOwnApplication(const RunningApplication& app) const;
    bool isOwnWindow(const Window& window) const;
    const std::shared_ptr<ShareableContentCache>& cache() const { return cache_; }

private:
    std::shared_ptr<ShareableContentCache> cache_;
    std::optional<std::string> ownBundleIdentifier_;
    Executor& detachExecutor_;
    QuorviaLogger logger_{"ScreenController"};
};

inline constexpr Clock::Duration kEnvironmentCompanionMaxAge = std::chrono::seconds(20);

} // namespace qv
