/*
 * Turns a capture target and the gathered machine facts into stream settings, and can recast a
 * window as a crop of one display. A build runs in one direction: the scale and key display are
 * settled first, the pixel size and spec record follow from that scale, then colour and queue
 * settings are filled in and the outcome is logged. ScreenTargetFacts is output and memory at
 * once, since part of it carries over between builds. The anchoring coroutine runs apart from the
 * build, but the window target it yields, with both a crop and a display, is what makes a later
 * build set a source rectangle for a window.
 */
#include "widget/targets/StreamConfigurationBuilder.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/foundation/DeviceCapabilities.h"
#include "widget/targets/RectGeometry.h"

namespace qv {

namespace {

// Whole values get one forced decimal, so 10 gives "10.0", while 10.25 keeps its shortest form.
// Infinities and NaN skip the whole-number test and go through the plain format.
std::string number(double value) {
    if (std::isfinite(value) && value == std::trunc(value)) {
        return fmt::format("{:.1f}", value);
    }
    return fmt::format("{}", value);
}

std::string pointSize(double value) {
    return std::to_string(static_cast<long long>(value));
}

// The fraction is dropped, not rounded: 1.5 gives 1, and the capture size is then computed at one
// pixel per point.
int truncatedScale(double backingScaleFactor) {
    return static_cast<int>(backingScaleFactor);
}

} // namespace

std::string describeRect(const Rect& rect) {
    return "(" + number(rect.origin.x) + ", " + number(rect.origin.y) + ", " + number(rect.size.width) +
           ", " + number(rect.size.height) + ")";
}

// The larger of the two overshoot ratios divides both sides, which keeps the aspect. For example
// 5120 x 1440 at scale 1 gives ratios 1.25 and 0.625, so both sides are divided by 1.25 and the
// result is 4096 x 1152. A size that already fits is never enlarged.
std::pair<int, int> clampCaptureSize(double width, double height, int scale) {
    double pw = scale * width;
    double ph = scale * height;
    double f = std::max(pw / kMaximumCaptureWidth, ph / kMaximumCaptureHeight);
    if (f > 1) {
        pw /= f;
        ph /= f;
    }
    return {static_cast<int>(pw), static_cast<int>(ph)};
}

StreamConfiguration makeStreamConfiguration(const CaptureTarget& target, ScreenTargetFacts& facts,
                                            const StreamConfigurationContext& context,
                                            const QuorviaLogger& logger) {
    // These three are cleared so that nothing of an earlier target shows through when no screen
    // matches below. The spec records are not cleared: a build overwrites the one for its own kind
    // of target.
    facts.scaleFactor = 1;
    facts.displayName.reset();
    facts.keyDisplayId.reset();

    const CaptureTarget::Display* displayTarget = target.asDisplay();
    const CaptureTarget::Window* windowTarget = target.asWindow();
    if (displayTarget) {
        const ShareableDisplay& display = *displayTarget->display;
        facts.keyDisplayId = display.displayID;
        // A frame width of 1 or less counts as 1, which keeps the division below away from zero.
        // With 3024 pixels over 1512 points the fallback scale is 2, and it never drops below 1.
        double frameWidth = display.frame.size.width <= 1 ? 1 : display.frame.size.width;
        facts.scaleFactor = std::max(1L, std::lround(display.width / frameWidth));
        auto screen =
            std::find_if(context.screens.begin(), context.screens.end(),
                         [&](const ScreenDescription& s) { return s.displayID == display.displayID; });
        if (screen != context.screens.end()) {
            facts.scaleFactor = truncatedScale(screen->backingScaleFactor);
            facts.displayName = screen->localizedName;
        } else {
            logger.warning(
                "[ScreenController] No NSScreen matched SCDisplay id=" + std::to_string(display.displayID) +
                "; using SCDisplay-derived scale=" + std::to_string(facts.scaleFactor));
        }
    } else {
        // The first screen in list order that touches the window wins, not the one with the
        // largest overlap, so a window across two screens takes the main screen's scale if it
        // reaches it. The target's own display comes next, then the first screen. With no screens
        // at all the scale stays 1 and no key display is set.
        const Rect& frame = windowTarget->window->frame;
        const ScreenDescription* chosen = nullptr;
        for (const ScreenDescription& s : context.screens) {
            if (rectsIntersect(s.frame, frame)) {
                chosen = &s;
                break;
            }
        }
        if (!chosen && windowTarget->display) {
            for (const ScreenDescription& s : context.screens) {
                if (s.displayID == windowTarget->display->displayID) {
                    chosen = &s;
                    break;
                }
            }
        }
        if (!chosen && !context.screens.empty()) {
            chosen = &context.screens.front();
        }
        if (chosen) {
            facts.scaleFactor = truncatedScale(chosen->backingScaleFactor);
            // The display bound to the target outranks the chosen screen here, so the P3 check
            // asks about the display being recorded even when the scale came from another screen.
            facts.keyDisplayId =
                windowTarget->display ? std::optional(windowTarget->display->displayID) : chosen->displayID;
        }
    }
    if (facts.keyDisplayId) {
        facts.supportsP3 = context.isDisplayP3(*facts.keyDisplayId);
    }

    StreamConfiguration configuration;
    configuration.showsCursor = !(context.hideCursor.value_or(false));
    configuration.captureResolution = CaptureResolution::best;
    configuration.capturesAudio = false;
    configuration.excludesCurrentProcessAudio = true;

    const int s = facts.scaleFactor;
    if (displayTarget && !displayTarget->crop) {
        const Rect& frame = displayTarget->display->frame;
        auto [w, h] = clampCaptureSize(frame.size.width, frame.size.height, s);
        configuration.width = w;
        configuration.height = h;
        facts.displaySpec = DisplaySpec{facts.displayName.value_or("Unknown"), DeviceSize{w, h}, s > 1, s};
    } else if (displayTarget) {
        const Rect& crop = *displayTarget->crop;
        auto [w, h] = clampCaptureSize(crop.size.width, crop.size.height, s);
        // The source rectangle stays in points while width and height are pixels: an 800 x 600
        // crop at scale 2 is captured as 1600 x 1200.
        configuration.sourceRect = crop;
        configuration.width = w;
        configuration.height = h;
        facts.areaSpec = AreaSpec{facts.displayName.value_or("Unknown"), DeviceSize{w, h}, s > 1, s, crop};
    } else {
        const ShareableWindow& window = *windowTarget->window;
        Size size = windowTarget->crop ? windowTarget->crop->size : window.frame.size;
        auto [w, h] = clampCaptureSize(size.width, size.height, s);
        // A crop without a display still decides the output size above, but sets no source
        // rectangle.
        if (windowTarget->crop && windowTarget->display) {
            configuration.sourceRect = *windowTarget->crop;
        }
        configuration.width = w;
        configuration.height = h;
        facts.windowSpec = WindowSpec{window.title.value_or("Unknown"), DeviceSize{w, h}, s > 1, s,
                                      windowTarget->crop.value_or(window.frame)};
    }

    configuration.colorSpaceName = facts.supportsP3 ? kColorSpaceDisplayP3 : kColorSpaceSRGB;
    configuration.pixelFormat = PixelFormat::nv12VideoRange;
    configuration.colorMatrix = kColorMatrixITU_R_709_2;
    configuration.minimumFrameInterval = MediaTime::make(1, 30);
    // A shorter queue holds fewer frames in memory at once.
    configuration.queueDepth = context.isLowMemory ? 3 : 6;

    // The division is by a decimal billion and truncates, so 17179869184 bytes are logged as 17.
    logger.log("[ScreenController] queueDepth=" + std::to_string(configuration.queueDepth) +
               " (ramGB=" + std::to_string(context.physicalMemory / 1'000'000'000ULL) +
               ", memConstrained=" + (context.isLowMemory ? "true" : "false") +
               ", thermal=" + DeviceCapabilities::thermalStateName(context.thermalState) + ")");

    const std::string sourceRect =
        configuration.sourceRect == Rect() ? std::string("<unset>") : describeRect(configuration.sourceRect);
    const std::string size = std::to_string(configuration.width) + "x" + std::to_string(configuration.height);
    if (displayTarget) {
        const ShareableDisplay& display = *displayTarget->display;
        logger.log("[ScreenController] config target=display id=" + std::to_string(display.displayID) +
                   " name=" + facts.displayName.value_or("?") + " displayPoints=" +
                   pointSize(display.frame.size.width) + "x" + pointSize(display.frame.size.height) +
                   " displayPixels=" + std::to_string(display.width) + "x" + std::to_string(display.height) +
                   " scaleFactor=" + std::to_string(s) + " configWxH=" + size + " sourceRect=" + sourceRect +
                   " area=" + (displayTarget->crop ? describeRect(*displayTarget->crop) : "<nil>") +
                   " screensCount=" + std::to_string(context.screens.size()));
    } else {
        const ShareableWindow& window = *windowTarget->window;
        std::string customDisplay = "<nil>";
        if (windowTarget->display) {
            std::uint32_t id = windowTarget->display->displayID;
            customDisplay = "id=" + std::to_string(id) + " bounds=" + describeRect(context.displayBounds(id));
        }
        logger.log("[ScreenController] config target=window app=" +
                   (window.owningApplication ? window.owningApplication->applicationName : std::string("?")) +
                   " title=" + window.title.value_or("?") + " windowFrame=" + describeRect(window.frame) +
                   " isFullscreenPath=" + (windowTarget->display ? "true" : "false") +
                   " customRect=" + (windowTarget->crop ? describeRect(*windowTarget->crop) : "<nil>") +
                   " customDisplay=" + customDisplay + " scaleFactor=" + std::to_string(s) +
                   " configWxH=" + size + " sourceRect=" + sourceRect);
    }
    return configuration;
}

// Picks the display with the largest overlap, shifts the window's frame into that display's
// coordinates and cuts off what hangs over its edges.
Task<std::optional<CaptureTarget>> anchoredWindowTarget(std::shared_ptr<const CaptureInventory> inventory,
                                                        std::shared_ptr<const ShareableWindow> window) {
    std::optional<CaptureEnvironment> environment;
    try {
        Freshness freshness{std::chrono::seconds(20), true, std::nullopt};
        environment = co_await inventory->environment(freshness);
    } catch (...) {
        // Whatever the enumeration throws ends here, a cancellation included, so the caller sees
        // none and no exception.
        co_return std::nullopt;
    }
    // This points into `environment`, which must stay alive and unchanged until the target is
    // built. On equal overlaps the earlier display stays, because the comparison is strict.
    const Display* best = nullptr;
    double bestArea = -1;
    for (const Display& display : environment->displays) {
        Rect overlap = rectIntersection(display.frame, window->frame);
        if (isEmptyRect(overlap)) {
            continue;
        }
        double area = overlap.size.width * overlap.size.height;
        if (area > bestArea) {
            best = &display;
            bestArea = area;
        }
    }
    if (!best) {
        co_return std::nullopt;
    }
    // For a window at (1800, 100) of 800 x 600 and a display at (1920, 0), this gives (-120, 100,
    // 800, 600). Clipping to the display then leaves (0, 100, 680, 600).
    Rect relative(window->frame.origin.x - best->frame.origin.x,
                  window->frame.origin.y - best->frame.origin.y, window->frame.size.width,
                  window->frame.size.height);
    Rect crop = rectIntersection(relative, Rect(0, 0, best->frame.size.width, best->frame.size.height));
    if (isEmptyRect(crop)) {
        co_return std::nullopt;
    }
    co_return CaptureTarget::window(window, crop, shareable(*best));
}

} // namespace qv
