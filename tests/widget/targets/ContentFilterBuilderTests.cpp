/*
 * Checks which kind of capture filter is built for a target, and which windows and applications it
 * names. The fixture offers one display with windows of three applications and one without an
 * owner; tests change the shared context, build again and compare. What the window list of a
 * filter means depends on its kind: it holds the windows to show in one kind, the windows to hide
 * in another, and exceptions to the application list in the rest.
 */
#include "widget/targets/ContentFilterBuilder.h"

#include <gtest/gtest.h>

#include "platform/async/ManualExecutor.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/LogCapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const RunningApplication kEditor{"org.editor", "Editor", 10};
const RunningApplication kOwn{"build.tarsel.quorvia", "Quorvia", 20};
const RunningApplication kFinder{"org.finder", "Finder", 30};
const Rect kMainFrame(0, 0, 1920, 1080);

// An empty title leaves the field untouched, which is how the desktop-like windows 30 and 31 are
// made.
Window window(std::uint32_t id, std::optional<RunningApplication> owner, std::string title = "",
              Rect frame = Rect(100, 100, 400, 300)) {
    Window w;
    w.windowID = id;
    w.frame = frame;
    if (!title.empty()) {
        w.title = title;
    }
    w.isOnScreen = true;
    w.owningApplication = std::move(owner);
    return w;
}

// Order is preserved, so the expectations below also fix the order in which the filter lists its
// windows.
std::vector<std::uint32_t> ids(const std::vector<Window>& windows) {
    std::vector<std::uint32_t> out;
    for (const Window& w : windows) {
        out.push_back(w.windowID);
    }
    return out;
}

std::vector<pid_t> pids(const std::vector<RunningApplication>& apps) {
    std::vector<pid_t> out;
    for (const RunningApplication& a : apps) {
        out.push_back(a.processID);
    }
    return out;
}

class ContentFilterTest : public ::testing::Test {
protected:
    // The windows of process 20 differ in one respect each: 20 carries the overlay title, 22 is
    // named as the camera window by the context, 21 is an ordinary one, and 23 lies at x = 5000,
    // off the 1920-point display.
    ContentFilterTest() {
        ShareableContent content;
        content.displays = {display_};
        content.windows = {target_,
                           window(11, kEditor, "Other"),
                           window(20, kOwn, kAnnotationOverlayTitle),
                           window(21, kOwn, "QuorviaWidget"),
                           window(22, kOwn, "QuorviaCameraBubble"),
                           window(23, kOwn, "Far", Rect(5000, 0, 10, 10)),
                           window(30, kFinder, "", kMainFrame),
                           window(31, kFinder, "", Rect(1920, 0, 1920, 1080)),
                           window(40, std::nullopt, "Orphan")};
        content.applications = {kEditor, kOwn, kFinder};
        provider_.setContent(content);
        context_.burnedCameraWindowNumber = 22;
        context_.mainScreenFrame = kMainFrame;
    }
    // Uses context_ as it stands at the call, so a changed preference shows only in a filter built
    // afterwards.
    ContentFilter build(CaptureTarget target, std::optional<Clock::ContinuousTime> notBefore = std::nullopt) {
        auto handle = spawn(executor_, makeContentFilter(inventory_, target, notBefore, context_, logger_));
        executor_.runUntilIdle();
        return handle.get();
    }

    Display display_{1, 1920, 1080, kMainFrame};
    Window target_ = window(10, kEditor, "Target");
    ManualExecutor executor_;
    ManualClock clock_;
    SyntheticShareableContent provider_;
    // Declared after the provider, executor and clock because its initialiser uses them.
    std::shared_ptr<const CaptureInventory> inventory_ =
        std::make_shared<CaptureInventory>(makeShareableContentCache(provider_, executor_, executor_, clock_),
                                           "build.tarsel.quorvia", executor_);
    ContentFilterContext context_;
    QuorviaLogger logger_{"ScreenController"};
    LogCapture logs_;
};

// Without a crop rectangle and a display the window itself is all the filter needs, so the window
// list is not fetched.
TEST_F(ContentFilterTest, AStandAloneWindowIsCapturedAloneWithoutEnumerating) {
    ContentFilter filter = build(CaptureTarget::window(shareable(target_)));
    EXPECT_EQ(filter.kind(), ContentFilter::Kind::desktopIndependentWindow);
    EXPECT_EQ(filter.window()->windowID, 10u);
    EXPECT_EQ(provider_.enumerationCount(), 0);
}

TEST_F(ContentFilterTest, AWindowThroughItsDisplayShowsTheOverlayAndCameraAndOwnWindowsOnlyWhenAsked) {
    auto target = CaptureTarget::window(shareable(target_), Rect(0, 0, 400, 300), shareable(display_));
    ContentFilter filter = build(target);
    EXPECT_EQ(filter.kind(), ContentFilter::Kind::displayIncludingWindows);
    // Here the list names what is shown: the target, the overlay and the camera. Window 21 joins
    // it once own windows are wanted.
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{10, 20, 22}));

    context_.preferences.includeOwnWindowsInCapture = true;
    filter = build(target);
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{10, 20, 21, 22}))
        << "own windows off the display stay out";
    EXPECT_TRUE(
        logs_.contains("[ScreenController] contentFilter: includeOwnWindowsInCapture is ON — Quorvia's own "
                       "windows will be recorded"));
}

TEST_F(ContentFilterTest, TheBurnWindowFilterLetsTheTargetAppThroughAndExceptsTheRest) {
    context_.burnAnchoredWindowCapture = true;
    auto target = CaptureTarget::window(shareable(target_), Rect(0, 0, 400, 300), shareable(display_));
    ContentFilter filter = build(target);
    EXPECT_EQ(filter.kind(), ContentFilter::Kind::displayIncludingApplications);
    // Two applications are let through, and the window list now holds exceptions to them: 11 is
    // the target's other window, 21 and 23 are own windows. The overlay 20 and the camera 22 are
    // missing from it and so remain visible.
    EXPECT_EQ(pids(filter.applications()), (std::vector<pid_t>{10, 20}));
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{11, 21, 23}));

    // With system sound the target's other windows stay (dropping them would drop the app's audio).
    context_.preferences.systemSound = true;
    filter = build(target);
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{21, 23}));
    EXPECT_TRUE(
        logs_.contains("[ScreenController] contentFilter(burn window): system sound is on, so the target's 1 "
                       "other window(s) are NOT excepted (SCK would drop the app's audio); they may show if "
                       "they overlap the recorded region"))
        << logs_.dump();
}

TEST_F(ContentFilterTest, ADisplayExcludesTheOwnApplicationButKeepsTheOverlayAndCamera) {
    auto target = CaptureTarget::display(shareable(display_), Rect(0, 0, 640, 360));
    ContentFilter filter = build(target);
    EXPECT_EQ(filter.kind(), ContentFilter::Kind::displayExcludingApplications);
    EXPECT_EQ(pids(filter.applications()), (std::vector<pid_t>{20}));
    // Exceptions work the other way round in this kind: the application is excluded and the listed
    // windows are shown all the same.
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{20, 22}));
    // The arguments are the window number and then the owner's process; 20 is used for both in the
    // next check. Window 21 goes with its application, 20 is kept by the exception, and 11 belongs
    // to an application that is not excluded.
    EXPECT_FALSE(filter.capturesWindow(21, 20));
    EXPECT_TRUE(filter.capturesWindow(20, 20));
    EXPECT_TRUE(filter.capturesWindow(11, 10));

    context_.preferences.includeOwnWindowsInCapture = true;
    filter = build(target);
    // Own windows are let in by emptying the application list; the window exceptions stay as they
    // were.
    EXPECT_TRUE(filter.applications().empty());
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{20, 22}));
}

TEST_F(ContentFilterTest, HidingDesktopIconsExcludesTheIconWindowOfTheMainScreenAndOwnWindows) {
    context_.preferences.hideDesktopIcons = true;
    ContentFilter filter = build(CaptureTarget::display(shareable(display_)));
    EXPECT_EQ(filter.kind(), ContentFilter::Kind::displayExcludingWindows);
    // This kind lists hidden windows one by one. Window 30 is untitled and its frame equals the
    // main screen's; 31 is untitled too, but starts at x = 1920 and is left alone. Own windows are
    // listed as well, except for the overlay 20 and the camera 22.
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{21, 23, 30}));

    context_.preferences.includeOwnWindowsInCapture = true;
    filter = build(CaptureTarget::display(shareable(display_)));
    EXPECT_EQ(ids(filter.windows()), (std::vector<std::uint32_t>{30}));
}

TEST_F(ContentFilterTest, PreferencesCountOnlyRealBooleans) {
    auto defaults = UserDefaults::inMemory();
    // The text "true" and the integer 1 both read as false, so a setting stored with the wrong
    // type acts as if it were off.
    defaults->set("hideDesktopIcons", DefaultsValue(std::string("true")));
    defaults->set("systemSound", DefaultsValue(std::int64_t{1}));
    defaults->set("includeOwnWindowsInCapture", DefaultsValue(true));
    ContentFilterPreferences prefs = ContentFilterPreferences::read(*defaults);
    EXPECT_FALSE(prefs.hideDesktopIcons);
    EXPECT_FALSE(prefs.systemSound);
    EXPECT_TRUE(prefs.includeOwnWindowsInCapture);
}

TEST_F(ContentFilterTest, ARefreshWithAFloorNeverReusesAnOlderWindowList) {
    auto target = CaptureTarget::display(shareable(display_));
    build(target);
    int before = provider_.enumerationCount();
    build(target);
    EXPECT_EQ(provider_.enumerationCount(), before) << "a plain rebuild is served from the cache";
    // Moves time past the moment of the first enumeration. Without this step the floor would equal
    // that moment and would not demand a newer list.
    clock_.advance(1ms);
    build(target, clock_.continuousNow());
    EXPECT_EQ(provider_.enumerationCount(), before + 1);
}

} // namespace
} // namespace qv
