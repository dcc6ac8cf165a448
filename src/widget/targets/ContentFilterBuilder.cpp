/*
 * Decides which windows and applications a screen capture shows, and expresses that as a
 * ContentFilter. makeContentFilter picks one of five shapes from the target and the preferences,
 * awaits only the enumerations that shape needs, and hands the results to a plain function that
 * builds the filter. Those builders share one rule for this program's windows: they are hidden
 * unless the preference includes them, but the annotation overlay and the burned camera bubble
 * show either way. Where an enumeration lacks something that should be hidden, the filter is still
 * built and the gap is logged.
 */
#include "widget/targets/ContentFilterBuilder.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "platform/async/Combinators.h"
#include "widget/targets/RectGeometry.h"

namespace qv {

namespace {

// Titles that may appear in the remote log as they are; reportUnlistedOwnWindows replaces others
// with a placeholder.
const std::vector<std::string>& knownOwnTitles() {
    static const std::vector<std::string> kTitles = {"QuorviaAnnotationOverlay", "QuorviaCameraControls",
                                                     "QuorviaSelectionView", "QuorviaSelectionOverlay"};
    return kTitles;
}

bool isAnnotationOverlay(const Window& w) {
    return w.title && *w.title == kAnnotationOverlayTitle;
}

// An empty identifier and a missing application both give none, so two windows without a bundle
// compare equal. Callers that must tell the two cases apart check owningApplication first.
std::optional<std::string> bundleOf(const Window& w) {
    if (!w.owningApplication || w.owningApplication->bundleIdentifier.empty()) {
        return std::nullopt;
    }
    return w.owningApplication->bundleIdentifier;
}

// A failed enumeration gives an empty list instead of an error, so the capture can still start.
// Both users handle that: displayFilter logs that nothing of ours is excluded, and
// burnAnchoredWindowFilter falls back to the target window alone.
Task<std::vector<RunningApplication>> applications(std::shared_ptr<const CaptureInventory> inventory) {
    try {
        // The application list may be up to 20 seconds old, or stale, even when the caller demands
        // fresh windows.
        Freshness freshness{std::chrono::seconds(20), true, std::nullopt};
        CaptureEnvironment environment = co_await inventory->environment(freshness);
        co_return std::move(environment.apps);
    } catch (...) {
    }
    co_return std::vector<RunningApplication>{};
}

// Both enumerations at once: the filter needs the two.
Task<std::tuple<std::vector<RunningApplication>, std::vector<Window>>>
applicationsAndWindows(std::shared_ptr<const CaptureInventory> inventory, Freshness windowFreshness) {
    Task<std::vector<RunningApplication>> apps = applications(inventory);
    Task<std::vector<Window>> windows = inventory->shareableWindows(windowFreshness);
    co_return co_await whenAll(std::move(apps), std::move(windows));
}

// Own windows that stay visible in every capture through a display: the annotation overlay and the burned
// camera bubble.
bool staysVisible(const Window& w, const ContentFilterContext& context) {
    // Without a burned camera the number is none, and no window matches, whatever its ID.
    const bool isBurnedCamera =
        context.burnedCameraWindowNumber && w.windowID == *context.burnedCameraWindowNumber;
    return isAnnotationOverlay(w) || isBurnedCamera;
}

// A window captured through its display: the window and those own windows on that display that show.
ContentFilter anchoredWindowFilter(const CaptureInventory& inventory, const Window& targetWindow,
                                   const Display& display, const std::vector<Window>& windows,
                                   const ContentFilterContext& context) {
    const bool includeOwn = context.preferences.includeOwnWindowsInCapture;
    // The target goes in first and unconditionally, so it is captured even when the enumeration
    // does not list it.
    std::vector<Window> included{targetWindow};
    for (const Window& w : windows) {
        // The frames need only overlap: an own window that straddles two displays counts as being
        // on both.
        if (inventory.isOwnWindow(w) && rectsIntersect(w.frame, display.frame) &&
            (includeOwn || staysVisible(w, context))) {
            included.push_back(w);
        }
    }
    return ContentFilter::display(display, std::move(included));
}

// A window captured through its display with the camera burned in: the target's application and ours, except
// the target's other windows (kept while system sound is on) and the own windows that hide.
ContentFilter burnAnchoredWindowFilter(const CaptureInventory& inventory, const Window& targetWindow,
                                       const Display& display, const std::vector<RunningApplication>& apps,
                                       const std::vector<Window>& windows,
                                       const ContentFilterContext& context, const QuorviaLogger& logger) {
    const ContentFilterPreferences& prefs = context.preferences;
    const bool includeOwn = prefs.includeOwnWindowsInCapture;
    std::optional<std::string> targetBundle = bundleOf(targetWindow);
    std::vector<RunningApplication> included;
    for (const RunningApplication& app : apps) {
        // A target without a bundle is matched to applications whose identifier is empty too. That
        // can take in several unrelated applications; their windows are then sorted out in the
        // loop below.
        bool sameAsTarget =
            targetBundle ? app.bundleIdentifier == *targetBundle : app.bundleIdentifier.empty();
        if (sameAsTarget || inventory.isOwnApplication(app)) {
            included.push_back(app);
        }
    }
    std::vector<Window> excepted;
    int otherOnScreen = 0;
    for (const Window& w : windows) {
        // A window without an application has no bundle and would otherwise pass for a sibling of
        // a target that has none.
        if (!w.owningApplication) {
            continue;
        }
        // Tested before the bundle comparison, so own windows follow the own-window rule even if
        // their bundle equals the target's.
        if (inventory.isOwnWindow(w)) {
            if (!includeOwn && !staysVisible(w, context)) {
                excepted.push_back(w);
            }
        } else if (bundleOf(w) == targetBundle) {
            // The target must never land among the exceptions, or the filter would cut out the
            // very window being recorded.
            if (w.windowID == targetWindow.windowID) {
                continue;
            }
            if (w.isOnScreen) {
                ++otherOnScreen;
            }
            // Say the target is window 7 and its application also has window 9 on screen. With
            // system sound off, 9 is excepted and only 7 shows; with it on, 9 stays in and
            // otherOnScreen becomes 1, which triggers the log line below. Windows that are off
            // screen are excepted in the same way but not counted.
            if (!prefs.systemSound) {
                excepted.push_back(w);
            }
        }
    }
    if (prefs.systemSound && otherOnScreen >= 1) {
        logger.log(
            "[ScreenController] contentFilter(burn window): system sound is on, so the target's " +
            std::to_string(otherOnScreen) +
            " other window(s) are NOT excepted (SCK would drop the app's audio); they may show if they "
            "overlap the recorded region");
    }
    // Reached when the application list is empty or has neither the target's application nor ours.
    // Naming the window directly still captures it, but then no own window is added, the camera
    // bubble included.
    if (included.empty()) {
        return ContentFilter::display(display, std::vector<Window>{targetWindow});
    }
    return ContentFilter::display(display, std::move(included), std::move(excepted));
}

// Reports the visible own windows the enumeration lacks: they cannot be excluded from the capture.
void reportUnlistedOwnWindows(const std::vector<Window>& excluded, const ContentFilterContext& context) {
    std::set<std::uint32_t> excludedIds;
    for (const Window& w : excluded) {
        excludedIds.insert(w.windowID);
    }
    std::vector<std::string> missing;
    for (const OwnWindowDescription& own : context.ownWindows) {
        // A window counts as missing only if it should have been hidden: visible, with an area,
        // and neither the overlay nor the burned camera, which staysVisible keeps on purpose. The
        // range check comes before the cast, since a number such as 4294967296 would wrap to 0 in
        // 32 bits and be looked up as another window.
        bool counts =
            own.isVisible && !isEmptyRect(own.frame) && own.title != kAnnotationOverlayTitle &&
            own.windowNumber >= 1 && own.windowNumber <= 4294967295LL &&
            !(context.burnedCameraWindowNumber && own.windowNumber == *context.burnedCameraWindowNumber) &&
            !excludedIds.count(static_cast<std::uint32_t>(own.windowNumber));
        if (counts) {
            const auto& known = knownOwnTitles();
            bool isKnown = std::find(known.begin(), known.end(), own.title) != known.end();
            // The line goes to the remote log, so a title outside the fixed list is redacted;
            // class name and window number still identify the window.
            missing.push_back(own.className + "/" + (isKnown ? own.title : "<redacted>") + "#" +
                              std::to_string(own.windowNumber));
        }
    }
    if (!missing.empty()) {
        std::string joined;
        for (const std::string& m : missing) {
            joined += (joined.empty() ? "" : ", ") + m;
        }
        QuorviaLogger::remoteLogCapture(
            "[ScreenController] contentFilter(hideDesktopIcons): " + std::to_string(missing.size()) +
            " of our visible windows are missing from the enumeration and will "
            "NOT be excluded from capture — " +
            joined);
    }
}

// A display without its desktop icons, and without the own windows that hide.
ContentFilter hiddenDesktopIconsFilter(const CaptureInventory& inventory, const Display& display,
                                       const std::vector<Window>& windows,
                                       const ContentFilterContext& context) {
    const bool includeOwn = context.preferences.includeOwnWindowsInCapture;
    std::vector<Window> excluded;
    for (const Window& w : windows) {
        // Both conditions are needed: the owner's name alone would also hide ordinary file
        // windows, and the frame alone would hide another program's window that fills the main
        // screen. The frame has to match exactly.
        bool desktopIcons = w.owningApplication &&
                            w.owningApplication->applicationName.find("Finder") != std::string::npos &&
                            w.frame == context.mainScreenFrame;
        // The preference affects own windows only; the desktop icons are excluded whether it is on
        // or off.
        bool hiddenOwn = !includeOwn && inventory.isOwnWindow(w) && !staysVisible(w, context);
        if (desktopIcons || hiddenOwn) {
            excluded.push_back(w);
        }
    }
    // With own windows included, none of them is put in the excluded list, and the report would
    // wrongly call each visible one missing.
    if (!includeOwn) {
        reportUnlistedOwnWindows(excluded, context);
    }
    return ContentFilter::displayExcludingWindows(display, std::move(excluded));
}

// A display without this program, except the own windows that show.
ContentFilter displayFilter(const CaptureInventory& inventory, const Display& display,
                            const std::vector<RunningApplication>& apps, const std::vector<Window>& windows,
                            const ContentFilterContext& context) {
    std::vector<RunningApplication> excludedApps;
    // When own windows are to be recorded, the list stays empty on purpose, so the warning belongs
    // inside this branch.
    if (!context.preferences.includeOwnWindowsInCapture) {
        for (const RunningApplication& app : apps) {
            if (inventory.isOwnApplication(app)) {
                excludedApps.push_back(app);
            }
        }
        if (excludedApps.empty()) {
            QuorviaLogger::remoteLogCapture(
                "[ScreenController] contentFilter: own app missing from apps enumeration "
                "— own windows will NOT be excluded from capture");
        }
    }
    // Here an exception puts a window back: it belongs to an excluded application but shows all
    // the same. In burnAnchoredWindowFilter it is the reverse, and an exception takes a window out
    // of an included application.
    std::vector<Window> excepted;
    for (const Window& w : windows) {
        if (inventory.isOwnWindow(w) && staysVisible(w, context)) {
            excepted.push_back(w);
        }
    }
    return ContentFilter::displayExcludingApplications(display, std::move(excludedApps), std::move(excepted));
}

} // namespace

// A key that was never set reads as off. The values are copied once, so a filter under
// construction does not see later changes to the settings.
ContentFilterPreferences ContentFilterPreferences::read(const UserDefaults& defaults) {
    ContentFilterPreferences p;
    p.includeOwnWindowsInCapture = defaults.boolValue("includeOwnWindowsInCapture").value_or(false);
    p.hideDesktopIcons = defaults.boolValue("hideDesktopIcons").value_or(false);
    p.systemSound = defaults.boolValue("systemSound").value_or(false);
    return p;
}

// The parameters are taken by value because the coroutine suspends: the references into target and
// context made below stay valid across each co_await, even if the caller's objects are gone. An
// error from the window enumeration is not caught here and reaches the caller.
Task<ContentFilter> makeContentFilter(std::shared_ptr<const CaptureInventory> inventory, CaptureTarget target,
                                      std::optional<Clock::ContinuousTime> notBefore,
                                      ContentFilterContext context, QuorviaLogger logger) {
    // A caller that names an instant gets zero tolerated age and no stale answer, so a window
    // opened just before that instant is not missed. Without one, a list of up to 20 seconds, or a
    // stale one, is accepted for a quick start.
    Freshness windowFreshness = notBefore ? Freshness{Clock::Duration(0), false, notBefore}
                                          : Freshness{std::chrono::seconds(20), true, std::nullopt};
    if (context.preferences.includeOwnWindowsInCapture) {
        logger.log(
            "[ScreenController] contentFilter: includeOwnWindowsInCapture is ON — Quorvia's own windows will "
            "be recorded");
    }

    if (const CaptureTarget::Window* windowTarget = target.asWindow()) {
        const Window& targetWindow = *windowTarget->window;
        // Without a display the window is captured on its own, so no enumeration is awaited and no
        // own window can be added.
        if (!windowTarget->display) {
            co_return ContentFilter::desktopIndependentWindow(targetWindow);
        }
        const Display& display = *windowTarget->display;
        // Without the burned camera the filter lists single windows, so the application list is
        // not fetched.
        if (!context.burnAnchoredWindowCapture) {
            std::vector<Window> windows = co_await inventory->shareableWindows(windowFreshness);
            co_return anchoredWindowFilter(*inventory, targetWindow, display, windows, context);
        }
        auto [apps, windows] = co_await applicationsAndWindows(inventory, windowFreshness);
        co_return burnAnchoredWindowFilter(*inventory, targetWindow, display, apps, windows, context, logger);
    }

    // A target that is not a window is taken to be a display. The desktop icon preference is
    // looked at only from here on and has no effect on window targets.
    const Display& display = *target.asDisplay()->display;
    if (context.preferences.hideDesktopIcons) {
        std::vector<Window> windows = co_await inventory->shareableWindows(windowFreshness);
        co_return hiddenDesktopIconsFilter(*inventory, display, windows, context);
    }
    auto [apps, windows] = co_await applicationsAndWindows(inventory, windowFreshness);
    co_return displayFilter(*inventory, display, apps, windows, context);
}

} // namespace qv
