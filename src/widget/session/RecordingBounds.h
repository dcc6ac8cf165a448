#pragma once

// Where a take's recorded region lies on the desktop, for the activity loggers and the annotation overlay.
//
// Every point and rectangle here is in the desktop's global points: origin at the top-left corner of the X
// screen, y growing downwards, the space the pointer, the window manager and the capture layer all use. A
// rectangle holds its minimum edges and not its maximum ones, so a point on the border of two screens belongs
// to exactly one of them (the pixel row or column it names).

#include "core/model/CaptureSpec.h"
#include "core/model/RecordingType.h"
#include "platform/base/Geometry.h"
#include "widget/targets/Screens.h"
#include "widget/targets/StreamConfigurationBuilder.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

/// The recorded region of one take, built once when activity logging starts.
struct RecordingBoundsHandler {
    LoggingRecordingType recordingType = LoggingRecordingType::display;
    /// Display: the display's global bounds. Window: the window's bounds from its spec, as global points.
    /// Area: the area's bounds, relative to its display's top-left corner.
    Rect recordingBounds;
    std::uint32_t displayId = 0;
    /// The backing scale of the display's screen; 1 when no screen shows it.
    double backingScaleFactor = 1;
    /// Video pixels per point.
    double recordingScaleFactor = 1;

    /// `point` (global) in video pixels from the top-left corner of the recorded region; none when a window
    /// or area take did not record it, or no screen shows the display any more. `screens` is the current
    /// list.
    std::optional<Point> recordingPoint(Point point, const std::vector<ScreenDescription>& screens) const;
    /// Whether `local` (relative to the top-left corner of `display`, the handler's display) lies in the
    /// recorded window or area; always true for a display take.
    bool containsDisplayLocalPoint(Point local, const ScreenDescription& display) const;
};

/// The handler for what the screen capture controller knows of its target; none without a key display (a
/// camera-only take). `screenWidth` and `screenHeight` are the pixel size of the screen video when known.
std::optional<RecordingBoundsHandler>
makeRecordingBoundsHandler(const ScreenTargetFacts& facts, const std::vector<ScreenDescription>& screens,
                           std::optional<double> screenWidth, std::optional<double> screenHeight);

/// The display whose screen holds `point`; the first screen in list order wins, screens without a display id
/// are passed over.
std::optional<std::uint32_t> displayID(Point point, const std::vector<ScreenDescription>& screens);

/// `point` relative to the top-left corner of the handler's display; none when no screen shows that display
/// any more (the screens changed since the take started), so no position is made up for it.
std::optional<Point> displayLocalPoint(Point point, const RecordingBoundsHandler& handler,
                                       const std::vector<ScreenDescription>& screens);

/// The crop of a capture target in global points: a drawn area's rectangle, or the crop of a window captured
/// through its display, moved onto that display (the crop is kept in the display's own points), so that an
/// area on a second screen is placed there and not at the same offset on the first. None for a target
/// without a crop.
std::optional<Rect> globalCropBounds(const CaptureTarget& target);

} // namespace qv
