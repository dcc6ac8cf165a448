/*
 * Checks how a capture target is turned into a stream configuration, and how a window is tied to
 * the display it lies on. The configuration tests pass a target through makeStreamConfiguration
 * with a fixed context of two screens, then look at what that one call yields: the returned
 * configuration, the facts it writes back and the text it logs. The anchoring test runs an
 * asynchronous lookup on a manual executor over synthetic content, so its result is ready once the
 * executor is idle.
 */
#include "widget/targets/StreamConfigurationBuilder.h"

#include <gtest/gtest.h>

#include "platform/async/ManualExecutor.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/LogCapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ClampCaptureSize, KeepsTheAspectWithinTheMaximum) {
    struct Case {
        double w, h;
        int scale;
        std::pair<int, int> expected;
    };
    // Points are multiplied by the scale, and a result beyond 4096x2304 is shrunk by one factor
    // for both sides. 1080x1920 at scale 2 is 2160x3840, so the height decides: 2304/3840 is 0.6
    // and 2160 becomes 1296. 3440x1440 at scale 2 is 6880x2880, where the width decides and the
    // height of about 1714.6 comes out as 1714, not 1715.
    for (const Case& c : std::vector<Case>{{1512, 982, 2, {3024, 1964}},
                                           {2560, 1440, 2, {4096, 2304}},
                                           {1080, 1920, 2, {1296, 2304}},
                                           {3440, 1440, 2, {4096, 1714}},
                                           {1920, 1080, 1, {1920, 1080}}}) {
        EXPECT_EQ(clampCaptureSize(c.w, c.h, c.scale), c.expected) << c.w << "x" << c.h << "@" << c.scale;
    }
}

// Screen 1 has scale 2 and Display P3, screen 2 to its right has scale 1 and no P3, so the results
// show which of them was chosen. Memory and thermal state start out constrained, and a test
// changes the context before it builds.
class StreamConfigurationTest : public ::testing::Test {
protected:
    StreamConfigurationTest() {
        context_.screens = {{1, Rect(0, 0, 1512, 982), 2.0, "Built-in"},
                            {2, Rect(1512, 0, 1920, 1080), 1.0, "Side"}};
        context_.isDisplayP3 = [](std::uint32_t id) {
            return id == 1;
        };
        context_.displayBounds = [](std::uint32_t id) {
            return id == 1 ? Rect(0, 0, 1512, 982) : Rect();
        };
        context_.physicalMemory = 8'589'934'592ULL;
        context_.isLowMemory = true;
        context_.thermalState = 2;
    }
    // Both input and output of a build: the target's record, the scale and the key display are
    // read back from here, and what one build leaves can steer the next.
    ScreenTargetFacts facts_;
    StreamConfigurationContext context_;
    QuorviaLogger logger_{"ScreenController"};
    LogCapture logs_;
};

TEST_F(StreamConfigurationTest, ADisplayTargetTakesItsScreensScaleNameAndColourSpace) {
    auto display = shareable(Display{1, 3024, 1964, Rect(0, 0, 1512, 982)});
    StreamConfiguration c =
        makeStreamConfiguration(CaptureTarget::display(display), facts_, context_, logger_);
    EXPECT_EQ(c.width, 3024);
    EXPECT_EQ(c.height, 1964);
    EXPECT_EQ(c.sourceRect, Rect());
    EXPECT_EQ(c.colorSpaceName, kColorSpaceDisplayP3);
    EXPECT_EQ(c.pixelFormat, PixelFormat::nv12VideoRange);
    EXPECT_EQ(c.minimumFrameInterval, MediaTime::make(1, 30));
    EXPECT_EQ(c.queueDepth, 3);
    EXPECT_TRUE(c.showsCursor);
    EXPECT_TRUE(c.excludesCurrentProcessAudio);
    EXPECT_FALSE(c.capturesAudio);
    EXPECT_EQ(facts_.displaySpec, (DisplaySpec{"Built-in", {3024, 1964}, true, 2}));
    EXPECT_EQ(facts_.keyDisplayId, 1u);
    EXPECT_EQ(logs_.texts(),
              (std::vector<std::string>{
                  "[ScreenController] queueDepth=3 (ramGB=8, memConstrained=true, thermal=serious)",
                  "[ScreenController] config target=display id=1 name=Built-in displayPoints=1512x982 "
                  "displayPixels=3024x1964 scaleFactor=2 configWxH=3024x1964 sourceRect=<unset> "
                  "area=<nil> screensCount=2"}));
}

TEST_F(StreamConfigurationTest, AnUnmatchedDisplayFallsBackToItsOwnScaleAndIsUnknown) {
    context_.hideCursor = true;
    context_.isLowMemory = false;
    // No screen has id 9, so the scale comes from the display's own numbers: 2560 pixels over 1280
    // points gives 2.
    auto display = shareable(Display{9, 2560, 1440, Rect(0, 0, 1280, 720)});
    StreamConfiguration c =
        makeStreamConfiguration(CaptureTarget::display(display), facts_, context_, logger_);
    EXPECT_EQ(facts_.scaleFactor, 2);
    EXPECT_EQ(facts_.displaySpec->name, "Unknown");
    EXPECT_FALSE(c.showsCursor);
    // RAM and thermal state are the same as in the test above, so the low-memory flag accounts for
    // a depth of 6 instead of 3.
    EXPECT_EQ(c.queueDepth, 6);
    EXPECT_EQ(c.colorSpaceName, kColorSpaceSRGB);
    EXPECT_EQ(
        logs_.count("[ScreenController] No NSScreen matched SCDisplay id=9; using SCDisplay-derived scale=2"),
        1u);
    EXPECT_TRUE(logs_.containsSubstring(" name=? displayPoints=1280x720"));
}

TEST_F(StreamConfigurationTest, AnAreaIsCroppedByTheSourceRectangle) {
    auto display = shareable(Display{1, 3024, 1964, Rect(0, 0, 1512, 982)});
    StreamConfiguration c = makeStreamConfiguration(CaptureTarget::display(display, Rect(10, 20, 640, 360)),
                                                    facts_, context_, logger_);
    // The source rectangle stays in points as it was passed, while the output size is in pixels:
    // 640x360 at scale 2 gives 1280x720.
    EXPECT_EQ(c.sourceRect, Rect(10, 20, 640, 360));
    EXPECT_EQ(c.width, 1280);
    EXPECT_EQ(c.height, 720);
    EXPECT_EQ(facts_.areaSpec, (AreaSpec{"Built-in", {1280, 720}, true, 2, Rect(10, 20, 640, 360)}));
    EXPECT_FALSE(facts_.displaySpec.has_value()) << "only the target's own record is written";
    EXPECT_TRUE(
        logs_.containsSubstring("sourceRect=(10.0, 20.0, 640.0, 360.0) area=(10.0, 20.0, 640.0, 360.0)"));
}

TEST_F(StreamConfigurationTest, WindowTargetsTakeTheScreenTheyAreOn) {
    Window w;
    w.windowID = 5;
    // The left edge at 1600 lies past 1512, where screen 1 ends, so the window is on screen 2 and
    // its sizes are multiplied by 1.
    w.frame = Rect(1600, 100, 800, 600);
    auto window = shareable(w);
    // Without a title, and with a crop but no display: size from the crop, no source rectangle.
    StreamConfiguration c = makeStreamConfiguration(CaptureTarget::window(window, Rect(0, 0, 400, 300)),
                                                    facts_, context_, logger_);
    EXPECT_EQ(c.width, 400);
    EXPECT_EQ(c.sourceRect, Rect());
    EXPECT_EQ(facts_.keyDisplayId, 2u);
    EXPECT_EQ(facts_.windowSpec, (WindowSpec{"Unknown", {400, 300}, false, 1, Rect(0, 0, 400, 300)}));
    EXPECT_EQ(c.colorSpaceName, kColorSpaceSRGB);
    EXPECT_TRUE(
        logs_.containsSubstring("config target=window app=? title=? windowFrame=(1600.0, 100.0, 800.0, "
                                "600.0) isFullscreenPath=false customRect=(0.0, 0.0, 400.0, 300.0) "
                                "customDisplay=<nil> scaleFactor=1 configWxH=400x300 sourceRect=<unset>"))
        << logs_.dump();

    // No screen at all: scale 1, no key display, and the colour space follows the previous build.
    facts_.supportsP3 = true;
    context_.screens.clear();
    c = makeStreamConfiguration(CaptureTarget::window(window), facts_, context_, logger_);
    EXPECT_FALSE(facts_.keyDisplayId.has_value());
    EXPECT_EQ(c.colorSpaceName, kColorSpaceDisplayP3);
    EXPECT_EQ(c.width, 800);
}

TEST(AnchoredWindowTarget, TheDisplayHoldingMostOfTheWindowWinsAndTheCropIsClipped) {
    ManualExecutor executor;
    ManualClock clock;
    SyntheticShareableContent provider;
    ShareableContent content;
    content.displays = {Display{1, 1920, 1080, Rect(0, 0, 1920, 1080)},
                        Display{2, 1920, 1080, Rect(1920, 0, 1920, 1080)}};
    provider.setContent(content);
    auto inventory = std::make_shared<CaptureInventory>(
        makeShareableContentCache(provider, executor, executor, clock), "own", executor);
    // Draining the executor before get() matters, since nothing else runs the spawned lookup.
    auto anchor = [&](Rect frame) {
        Window w;
        w.windowID = 1;
        w.frame = frame;
        auto handle = spawn(executor, anchoredWindowTarget(inventory, shareable(w)));
        executor.runUntilIdle();
        return handle.get();
    };
    // The window spans x 1800 to 2200: 120 points on display 1 and 280 on display 2. The crop is
    // the part on the winner, counted from that display's own origin, so global x 1920 becomes 0.
    auto target = anchor(Rect(1800, 100, 400, 300));
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->asWindow()->display->displayID, 2u);
    EXPECT_EQ(target->asWindow()->crop, Rect(0, 100, 280, 300));
    // Now x runs from 1700 to 2100, with 220 points on display 1 against 180, so the winner
    // changes and the crop is cut at 1920.
    target = anchor(Rect(1700, 100, 400, 300));
    EXPECT_EQ(target->asWindow()->display->displayID, 1u);
    EXPECT_EQ(target->asWindow()->crop, Rect(1700, 100, 220, 300));
    EXPECT_FALSE(anchor(Rect(5000, 0, 10, 10)).has_value());

    // A failed enumeration with nothing cached gives none (an expired value would still be served).
    LogCapture logs;
    SyntheticShareableContent failing;
    failing.setFailure(Error("X", 1, "gone"));
    auto unreachable = std::make_shared<CaptureInventory>(
        makeShareableContentCache(failing, executor, executor, clock), "own", executor);
    Window w;
    w.frame = Rect(0, 0, 10, 10);
    auto handle = spawn(executor, anchoredWindowTarget(unreachable, shareable(w)));
    executor.runUntilIdle();
    EXPECT_FALSE(handle.get().has_value());
}

} // namespace
} // namespace qv
