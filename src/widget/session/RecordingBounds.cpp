/*
 * Turns what is known of a capture target into a recorded region, then uses that region to place
 * desktop points in the video. makeRecordingBoundsHandler fixes the region and its scales once,
 * while the point functions take the screen list anew on each call, so a display that has moved is
 * followed and one that has gone gives no result. Window bounds are kept in global points but area
 * bounds relative to their display, so both are brought to display-local points before anything is
 * compared or subtracted.
 */
#include "widget/session/RecordingBounds.h"

#include "widget/targets/RectGeometry.h"

namespace qv {

namespace {

// The result points into `screens`, so it is valid only while that vector lives unchanged. A
// screen without a display id never matches, and null means no screen shows the display.
const ScreenDescription* screenShowing(std::uint32_t displayId,
                                       const std::vector<ScreenDescription>& screens) {
    for (const ScreenDescription& screen : screens) {
        if (screen.displayID == displayId) {
            return &screen;
        }
    }
    return nullptr;
}

Rect movedBy(Rect rect, Point offset) {
    rect.origin.x += offset.x;
    rect.origin.y += offset.y;
    return rect;
}

} // namespace

// A window spec takes precedence over an area spec, and a target with neither counts as a
// whole-display take.
std::optional<RecordingBoundsHandler>
makeRecordingBoundsHandler(const ScreenTargetFacts& facts, const std::vector<ScreenDescription>& screens,
                           std::optional<double> screenWidth, std::optional<double> screenHeight) {
    if (!facts.keyDisplayId) {
        return std::nullopt;
    }
    RecordingBoundsHandler handler;
    handler.displayId = *facts.keyDisplayId;
    const ScreenDescription* screen = screenShowing(handler.displayId, screens);
    if (facts.windowSpec) {
        handler.recordingType = LoggingRecordingType::window;
        handler.recordingBounds = facts.windowSpec->bounds;
    } else if (facts.areaSpec) {
        handler.recordingType = LoggingRecordingType::area;
        handler.recordingBounds = facts.areaSpec->bounds;
    } else {
        handler.recordingType = LoggingRecordingType::display;
        // With its screen not listed, a display take still gets a handler, with default bounds.
        handler.recordingBounds = screen != nullptr ? screen->frame : Rect();
    }
    handler.backingScaleFactor = screen != nullptr ? screen->backingScaleFactor : 1.0;
    // The height only has to be known; the width sets the scale.
    if (screenWidth && screenHeight && handler.recordingBounds.size.width > 0) {
        // A video 2880 pixels wide over a region 1440 points wide gives 2 pixels per point. The
        // width check above keeps this from dividing by zero.
        handler.recordingScaleFactor = *screenWidth / handler.recordingBounds.size.width;
    } else {
        handler.recordingScaleFactor = handler.backingScaleFactor;
    }
    return handler;
}

std::optional<std::uint32_t> displayID(Point point, const std::vector<ScreenDescription>& screens) {
    for (const ScreenDescription& screen : screens) {
        if (screen.displayID && rectContainsPoint(screen.frame, point)) {
            return screen.displayID;
        }
    }
    return std::nullopt;
}

// On a display whose frame starts at (1920, 0), the global point (2000, 100) becomes (80, 100).
// The point is not checked against the frame, so one on another screen gives coordinates outside
// this display.
std::optional<Point> displayLocalPoint(Point point, const RecordingBoundsHandler& handler,
                                       const std::vector<ScreenDescription>& screens) {
    const ScreenDescription* screen = screenShowing(handler.displayId, screens);
    if (screen == nullptr) {
        return std::nullopt;
    }
    return Point{point.x - screen->frame.origin.x, point.y - screen->frame.origin.y};
}

bool RecordingBoundsHandler::containsDisplayLocalPoint(Point local, const ScreenDescription& display) const {
    switch (recordingType) {
    case LoggingRecordingType::display:
        return true;
    case LoggingRecordingType::window:
        // The window's bounds are global: bring them onto the display first.
        return rectContainsPoint(movedBy(recordingBounds, {-display.frame.origin.x, -display.frame.origin.y}),
                                 local);
    // Area bounds are already relative to the display, so moving them as for a window would
    // subtract the display's origin twice.
    case LoggingRecordingType::area:
        return rectContainsPoint(recordingBounds, local);
    }
    return false;
}

// Works in display-local points, then scales. For a window at global (2020, 100) on a display at
// (1920, 0) with scale 2, the point (2070, 130) is (150, 130) locally, the window's origin is
// (100, 100), and the result is (100, 60).
std::optional<Point>
RecordingBoundsHandler::recordingPoint(Point point, const std::vector<ScreenDescription>& screens) const {
    const ScreenDescription* display = screenShowing(displayId, screens);
    if (display == nullptr) {
        return std::nullopt;
    }
    Point local{point.x - display->frame.origin.x, point.y - display->frame.origin.y};
    Point origin;
    switch (recordingType) {
    case LoggingRecordingType::display:
        break;
    case LoggingRecordingType::window:
        origin = movedBy(recordingBounds, {-display->frame.origin.x, -display->frame.origin.y}).origin;
        break;
    case LoggingRecordingType::area:
        origin = recordingBounds.origin;
        break;
    }
    // This never rejects a point for a display take, so a pointer on another screen then yields a
    // position outside the video.
    if (!containsDisplayLocalPoint(local, *display)) {
        return std::nullopt;
    }
    return Point{(local.x - origin.x) * recordingScaleFactor, (local.y - origin.y) * recordingScaleFactor};
}

// A target that is not a display is dereferenced as a window without a check, so it must be one or
// the other. A crop whose target carries no display is moved by a default Point.
std::optional<Rect> globalCropBounds(const CaptureTarget& target) {
    if (const CaptureTarget::Display* display = target.asDisplay()) {
        if (!display->crop) {
            return std::nullopt;
        }
        return movedBy(*display->crop, display->display ? display->display->frame.origin : Point{});
    }
    const CaptureTarget::Window& window = *target.asWindow();
    if (!window.crop) {
        return std::nullopt;
    }
    return movedBy(*window.crop, window.display ? window.display->frame.origin : Point{});
}

} // namespace qv
