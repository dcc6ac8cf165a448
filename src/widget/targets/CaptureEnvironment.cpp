/*
 * Answers questions about what can be captured from one shared cache of screen enumerations. The
 * factory wires that cache to the provider, and CaptureInventory reads it in two variants, one
 * without desktop windows for choosing a target and one with them for the full window list.
 * Fetching the first also warms the second in the background. The presence check builds on the
 * window list, and the own-application test keeps this program's windows out of the choices.
 */
#include "widget/targets/CaptureEnvironment.h"

#include <algorithm>

#include "platform/async/RunBlocking.h"
#include "platform/base/Error.h"

namespace qv {

std::shared_ptr<ShareableContentCache> makeShareableContentCache(ShareableContentProvider& provider,
                                                                 Executor& underlying, Executor& blockingPool,
                                                                 Clock& clock) {
    // The fetch function keeps references to both the provider and the blocking pool, so the pool
    // must outlive the cache too.
    return ShareableContentCache::create(
        kShareableContentCacheName,
        [&provider, &blockingPool](bool excludingDesktopWindows) -> Task<ShareableContent> {
            auto enumerate = [&provider, excludingDesktopWindows] {
                return provider.enumerate(excludingDesktopWindows, false);
            };
            co_return co_await runBlocking(blockingPool, std::move(enumerate));
        },
        underlying, clock);
}

CaptureInventory::CaptureInventory(std::shared_ptr<ShareableContentCache> cache,
                                   std::optional<std::string> ownBundleIdentifier, Executor& detachExecutor)
    : cache_(std::move(cache)), ownBundleIdentifier_(std::move(ownBundleIdentifier)),
      detachExecutor_(detachExecutor) {}

namespace {

// The title must match exactly and the window must be visible; a hidden window with the right
// title doesn't count.
bool hasVisibleWindowTitled(const std::vector<OwnWindowDescription>& ownWindows, std::string_view title) {
    return std::any_of(ownWindows.begin(), ownWindows.end(),
                       [&](const OwnWindowDescription& w) { return w.isVisible && w.title == title; });
}

} // namespace

bool hasVisibleAnnotationOverlayWindow(const std::vector<OwnWindowDescription>& ownWindows) {
    return hasVisibleWindowTitled(ownWindows, kAnnotationOverlayTitle);
}

bool hasVisibleTeleprompterWindow(const std::vector<OwnWindowDescription>& ownWindows) {
    return hasVisibleWindowTitled(ownWindows, kTeleprompterTitle);
}

bool CaptureInventory::isOwnApplication(const RunningApplication& app) const {
    // The platform reports a missing identifier as the empty string.
    std::optional<std::string> id;
    if (!app.bundleIdentifier.empty()) {
        id = app.bundleIdentifier;
    }
    // Compares two optionals, so two absent identifiers are equal. Once this program has an
    // identifier, an application without one is never taken for its own.
    return id == ownBundleIdentifier_;
}

// A window without an owning application is never counted as own.
bool CaptureInventory::isOwnWindow(const Window& window) const {
    return window.owningApplication && isOwnApplication(*window.owningApplication);
}

Task<CaptureEnvironment> CaptureInventory::environment(Freshness freshness) const {
    ShareableContent content =
        co_await cache_->value(true, freshness.maxAge, freshness.allowStale, freshness.notBefore);

    // Keeps the window list warm for the content filter; nobody waits for it.
    auto cache = cache_;
    // Reached only when the fetch above succeeded, since its error leaves the method first. The
    // task holds the cache itself and not this object, and drops errors because no caller is left
    // to receive them.
    detach(detachExecutor_, [cache]() -> Task<void> {
        try {
            (void)co_await cache->value(false, kEnvironmentCompanionMaxAge, false, std::nullopt);
        } catch (...) {
        }
    });

    CaptureEnvironment environment;
    environment.displays = std::move(content.displays);
    environment.apps = std::move(content.applications);
    std::vector<Window> windows = std::move(content.windows);
    auto appName = [](const Window& w) -> const std::string& {
        // Static because the lambda returns a reference, which must stay valid after the call.
        static const std::string kNone;
        return w.owningApplication ? w.owningApplication->applicationName : kNone;
    };
    // The stable sort keeps windows of one application in enumeration order. Owners Notes, none,
    // Mail come out as none, Mail, Notes, and the loop below then drops the nameless one.
    std::stable_sort(windows.begin(), windows.end(),
                     [&](const Window& a, const Window& b) { return appName(a) < appName(b); });
    for (Window& window : windows) {
        if (!appName(window).empty() && !isOwnWindow(window)) {
            environment.windows.push_back(std::move(window));
        }
    }
    co_return environment;
}

Task<std::vector<Window>> CaptureInventory::shareableWindows(Freshness freshness) const {
    std::optional<std::string> failure;
    try {
        ShareableContent content =
            co_await cache_->value(false, freshness.maxAge, freshness.allowStale, freshness.notBefore);
        co_return std::move(content.windows);
    } catch (const std::exception& e) {
        // The caller gets an empty list on failure, the same as when nothing is listed; only the
        // log tells the two apart.
        failure = e.what();
    }
    logger_.error("[ScreenController] Windows Error " + *failure);
    co_return std::vector<Window>{};
}

Task<void> CaptureInventory::prewarmEnvironment() const {
    // Each variant has its own try block, so a failure of the first doesn't keep the second from
    // being fetched.
    for (bool variant : {true, false}) {
        try {
            (void)co_await cache_->value(variant, kEnvironmentCompanionMaxAge, false, std::nullopt);
        } catch (...) {
        }
    }
}

Task<bool> CaptureInventory::isWindowStillPresent(CaptureTarget target) const {
    // Must come first: the code below follows the window pointer, which other kinds of target
    // don't have.
    if (!isStandAloneWindowTarget(target)) {
        co_return true;
    }
    const ShareableWindow& wanted = *target.asWindow()->window;
    // The process guards against a window id that now belongs to another program: id 42 of process
    // 500 isn't matched by id 42 of process 600. Without a known owner the id alone decides.
    std::optional<pid_t> pid;
    if (wanted.owningApplication) {
        pid = wanted.owningApplication->processID;
    }
    // The defaults ask for an age of zero and no stale value, as an old list could still show a
    // closed window. If the enumeration fails, the list is empty and the answer is false.
    Freshness fresh;
    std::vector<Window> windows = co_await shareableWindows(fresh);
    co_return std::any_of(windows.begin(), windows.end(), [&](const Window& w) {
        return w.windowID == wanted.windowID &&
               (!pid || (w.owningApplication && w.owningApplication->processID == *pid));
    });
}

} // namespace qv
