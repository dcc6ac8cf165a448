/*
 * Checks how a recording target and a list of screens turn into a recording type, bounds and scale
 * factors, and how points are then mapped through the result. The handler tests fill a
 * ScreenTargetFacts, pass it with the screens and the video's size to makeRecordingBoundsHandler,
 * and query the optional that comes back. The screen list is passed again for each mapping, so a
 * handler can be asked about a layout that has changed since it was made. The last test takes a
 * separate path, from a capture target's crop to global coordinates.
 */
#include "widget/session/RecordingBounds.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// A 2x laptop screen at the origin and a 1x monitor to its right; a third monitor below the laptop.
const std::vector<ScreenDescription> kScreens = {{1, Rect(0, 0, 1512, 982), 2.0, "Built-in"},
                                                 {2, Rect(1920, 0, 1920, 1080), 1.0, "Side"},
                                                 {3, Rect(0, 982, 1280, 1024), 1.0, "Below"}};

// With just a display id set, the target counts as a display take; tests add an area or window
// spec to change that.
ScreenTargetFacts facts(std::uint32_t display) {
    ScreenTargetFacts f;
    f.keyDisplayId = display;
    return f;
}

TEST(RecordingBoundsHandler, TakesTypeBoundsAndScaleFromTheTarget) {
    // Facts without a display id yield no handler, even with screens and a video size at hand.
    EXPECT_FALSE(makeRecordingBoundsHandler(ScreenTargetFacts{}, kScreens, 3024.0, 1964.0));

    auto display = makeRecordingBoundsHandler(facts(1), kScreens, 3024.0, 1964.0);
    ASSERT_TRUE(display);
    EXPECT_EQ(display->recordingType, LoggingRecordingType::display);
    EXPECT_EQ(display->recordingBounds, Rect(0, 0, 1512, 982));
    EXPECT_EQ(display->backingScaleFactor, 2.0);
    EXPECT_EQ(display->recordingScaleFactor, 2.0);

    // Without the video's size the screen's backing scale stands in; a width alone is not enough.
    EXPECT_EQ(
        makeRecordingBoundsHandler(facts(1), kScreens, std::nullopt, std::nullopt)->recordingScaleFactor,
        2.0);
    // 1512 / 1512 would give 1, so a result of 2 shows that the lone width is ignored.
    EXPECT_EQ(makeRecordingBoundsHandler(facts(1), kScreens, 1512.0, std::nullopt)->recordingScaleFactor,
              2.0);
    // A display no screen shows any more has scale 1.
    EXPECT_EQ(makeRecordingBoundsHandler(facts(9), kScreens, std::nullopt, std::nullopt)->backingScaleFactor,
              1.0);

    // A window spec wins over an area spec.
    ScreenTargetFacts both = facts(2);
    both.areaSpec = AreaSpec{"Side", {800, 600}, false, 1, Rect(10, 10, 800, 600)};
    both.windowSpec = WindowSpec{"Editor", {1000, 500}, false, 1, Rect(2020, 100, 500, 250)};
    auto window = makeRecordingBoundsHandler(both, kScreens, 1000.0, 500.0);
    EXPECT_EQ(window->recordingType, LoggingRecordingType::window);
    EXPECT_EQ(window->recordingBounds, Rect(2020, 100, 500, 250));
    // 1000 / 500 = 2 although the Side screen's backing scale is 1, so the video's size decides
    // here.
    EXPECT_EQ(window->recordingScaleFactor, 2.0);
    both.windowSpec.reset();
    EXPECT_EQ(makeRecordingBoundsHandler(both, kScreens, 800.0, 600.0)->recordingType,
              LoggingRecordingType::area);
}

TEST(RecordingBoundsHandler, MapsPointsIntoTheRecordedRegionOnAnyScreen) {
    ScreenTargetFacts window = facts(2);
    window.windowSpec = WindowSpec{"Editor", {1000, 500}, false, 1, Rect(2020, 100, 500, 250)};
    auto w = *makeRecordingBoundsHandler(window, kScreens, 1000.0, 500.0);
    // (2030 - 2020, 110 - 100) is (10, 10) in points, and the scale of 1000 / 500 = 2 makes it
    // (20, 20).
    EXPECT_EQ(w.recordingPoint({2030, 110}, kScreens), (Point{20, 20}));
    EXPECT_EQ(w.recordingPoint({2020, 100}, kScreens), (Point{0, 0}));
    // The window covers x from 2020 up to but not including 2520, so its left edge is inside and
    // its right edge outside.
    EXPECT_FALSE(w.recordingPoint({2520, 110}, kScreens)) << "right edge of the window";
    EXPECT_FALSE(w.recordingPoint({2000, 110}, kScreens));

    // An area's bounds are relative to its display.
    ScreenTargetFacts area = facts(2);
    area.areaSpec = AreaSpec{"Side", {400, 300}, false, 1, Rect(100, 50, 400, 300)};
    auto a = *makeRecordingBoundsHandler(area, kScreens, 400.0, 300.0);
    // 2070 - 1920 = 150 on the display, less the area's 100 gives 50; 60 - 50 gives 10; the scale
    // is 400 / 400 = 1.
    EXPECT_EQ(a.recordingPoint({1920 + 150, 60}, kScreens), (Point{50, 10}));
    EXPECT_FALSE(a.recordingPoint({150, 60}, kScreens)) << "same offset on the first screen";

    // A display take maps without a containment test.
    auto d = *makeRecordingBoundsHandler(facts(1), kScreens, 3024.0, 1964.0);
    EXPECT_EQ(d.recordingPoint({100.5, 20}, kScreens), (Point{201, 40}));
    // Positions off the display are scaled by 2 as well, so negative or oversized results are
    // possible.
    EXPECT_EQ(d.recordingPoint({-10, 2000}, kScreens), (Point{-20, 4000}));

    // The screens changed and the display went away: no position is made up.
    std::vector<ScreenDescription> withoutSide = {kScreens[0]};
    EXPECT_FALSE(w.recordingPoint({2030, 110}, withoutSide));
    EXPECT_FALSE(displayLocalPoint({2030, 110}, w, withoutSide));
    EXPECT_EQ(displayLocalPoint({2030, 110}, w, kScreens), (Point{110, 110}));
}

// A screen includes its left and top edges and excludes its right and bottom ones, so adjoining
// screens do not both claim a border point.
TEST(RecordingBoundsHandler, APointOnAScreensBorderBelongsToExactlyOneScreen) {
    EXPECT_EQ(displayID({0, 0}, kScreens), 1u);
    EXPECT_EQ(displayID({1511.9, 981.9}, kScreens), 1u);
    EXPECT_EQ(displayID({1512, 10}, kScreens), std::nullopt) << "right edge, gap beside it";
    EXPECT_EQ(displayID({1920, 10}, kScreens), 2u);
    EXPECT_EQ(displayID({10, 982}, kScreens), 3u) << "the shared border is the lower screen's first row";
    // A screen that cannot name its display is passed over for the next one that holds the point.
    std::vector<ScreenDescription> unnamedFirst = {{std::nullopt, Rect(0, 0, 2000, 2000), 1.0, "Mirror"},
                                                   kScreens[0]};
    EXPECT_EQ(displayID({5, 5}, unnamedFirst), 1u);
}

TEST(RecordingBoundsHandler, KeyboardContainmentFollowsTheTarget) {
    ScreenTargetFacts window = facts(2);
    window.windowSpec = WindowSpec{"Editor", {500, 250}, false, 1, Rect(2020, 100, 500, 250)};
    auto w = *makeRecordingBoundsHandler(window, kScreens, std::nullopt, std::nullopt);
    // The window starts 2020 - 1920 = 100 into its display, so local x 100 is inside and 99 is
    // outside.
    EXPECT_TRUE(w.containsDisplayLocalPoint({100, 100}, kScreens[1]));
    EXPECT_FALSE(w.containsDisplayLocalPoint({99, 100}, kScreens[1]));
    auto d = *makeRecordingBoundsHandler(facts(1), kScreens, std::nullopt, std::nullopt);
    EXPECT_TRUE(d.containsDisplayLocalPoint({5000, 5000}, kScreens[0]));
}

TEST(GlobalCropBounds, PlaceAreasAndWindowCropsOnTheirDisplay) {
    auto side = shareable(Display{2, 1920, 1080, Rect(1920, 0, 1920, 1080)});
    Window editorWindow;
    editorWindow.windowID = 77;
    editorWindow.frame = Rect(2000, 40, 800, 600);
    auto editor = shareable(editorWindow);

    EXPECT_FALSE(globalCropBounds(CaptureTarget::display(side)));
    EXPECT_FALSE(globalCropBounds(CaptureTarget::window(editor)));
    // The crop is relative to the display: 1920 + 100 = 2020 across, 0 + 50 = 50 down. Without a
    // crop, as above, there are no bounds at all.
    EXPECT_EQ(globalCropBounds(CaptureTarget::display(side, Rect(100, 50, 400, 300))),
              Rect(2020, 50, 400, 300));
    // A window's crop is placed on the display passed with it: 1920 + 80 = 2000, which is also
    // where the window's frame begins.
    EXPECT_EQ(globalCropBounds(CaptureTarget::window(editor, Rect(80, 40, 800, 600), side)),
              Rect(2000, 40, 800, 600));
}

} // namespace
} // namespace qv
