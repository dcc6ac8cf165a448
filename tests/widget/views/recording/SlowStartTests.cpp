// The slow-start texts byte for byte, and the watch that shows them over a take whose clock has not started,
// on the manual clock and executor.

#include "core/foundation/Preferences.h"
#include "core/foundation/UserInfoProvider.h"
#include "core/model/RecordingType.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/UserDefaults.h"
#include "support/LogCapture.h"
#include "widget/viewmodel/RecordingState.h"
#include "widget/views/RecordingMessages.h"
#include "widget/views/SlowStartWatch.h"
#include "widget/views/WidgetCameraViewState.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// The expected texts are written out in full instead of being taken from the code under test, so
// any change of wording shows up as a failure.
const std::string kScreenTitle = "Screen capture is taking longer than expected to start";
const std::string kCameraTitle = "Your camera is taking longer than expected to start";
const std::string kMicrophoneTitle = "Your microphone is taking longer than expected to start";
// The three escaped bytes are the em dash in UTF-8, which keeps the comparison independent of the
// source file's encoding. The text has no full stop at the end, a rule the detail test checks.
const std::string kScreenDetail =
    "Quorvia is still preparing screen capture. This is usually a system slowdown "
    "\xE2\x80\x94 you can keep waiting, or cancel and try again";

TEST(SlowStartTextTest, TheTitleNamesTheScreenThenTheCameraThenTheMicrophone) {
    struct Case {
        Names waitingOn;
        bool cameraOnly;
        std::string title;
    };
    // The order of the names in the list does not matter: the screen outranks the camera, and the
    // camera the microphone. The camera-only flag decides only when none of the three is named, as
    // with "system audio" alone, which gives the camera title if set and the screen title if not.
    const std::vector<Case> cases = {
        {{"screen", "camera"}, true, kScreenTitle},
        {{"microphone", "camera"}, false, kCameraTitle},
        {{"system audio", "microphone"}, false, kMicrophoneTitle},
        {{"system audio"}, true, kCameraTitle},
        {{"system audio"}, false, kScreenTitle},
        {{}, true, kCameraTitle},
        {{}, false, kScreenTitle},
        // Names are matched whole.
        {{"screens", "cameras"}, false, kScreenTitle},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slowStartTitle(c.waitingOn, c.cameraOnly), c.title)
            << testing::PrintToString(c.waitingOn) << " cameraOnly=" << c.cameraOnly;
    }
}

TEST(SlowStartTextTest, TheDetailJoinsEveryNameWithAndOrExplainsTheScreen) {
    const std::string tail = ". You can keep waiting, or cancel and try again";
    // An empty list, or one with "screen" anywhere in it, gives the screen's text. Other names are
    // joined in the order given, and an empty name is kept, which leaves two spaces after "your".
    const std::vector<std::pair<Names, std::string>> cases = {
        {{}, kScreenDetail},
        {{"camera", "screen"}, kScreenDetail},
        {{"camera"}, "Still waiting for your camera" + tail},
        {{"camera", "microphone", "system audio"},
         "Still waiting for your camera and microphone and system audio" + tail},
        {{"", "camera"}, "Still waiting for your  and camera" + tail},
    };
    for (const auto& [names, detail] : cases) {
        const std::string text = slowStartDetail(names);
        EXPECT_EQ(text, detail) << testing::PrintToString(names);
        EXPECT_NE(text.back(), '.');
    }
}

TEST(SlowStartTextTest, EachSourceHasItsTipAndOnlyTheScreensDependsOnWhereTheAppRuns) {
    const std::string screen =
        "This is usually the X server being slow or interrupted rather than anything wrong with your "
        "computer. Try recording again \xE2\x80\x94 if it keeps happening, Learn More has the "
        "fixes that work most often.";
    const std::string install =
        "Quorvia is also running from a read-only disk or a temporary copy, where it can't update itself "
        "with fixes. Quit Quorvia, copy it to a folder on a writable disk, and open it from there.";
    const std::string camera =
        "Camera: check it's connected and switched on, that any privacy shutter is open, and "
        "that no other app (Zoom, Meet, Teams) has hold of it. Reconnecting an external "
        "camera clears most cases.";
    const std::string microphone =
        "Microphone: check it isn't muted (including a hardware mute switch), that it's "
        "the mic selected in Quorvia, and that no other app has exclusive use of it.";
    const std::string systemAudio =
        "System sound: check something is actually playing, and that the output device "
        "in your desktop's sound settings is the one you expect. Switching output "
        "device mid-recording can also stop the feed.";
    using Source = RecordingStartupSource;
    const std::vector<InstallLocation> locations = {
        InstallLocation::applications, InstallLocation::translocated, InstallLocation::readOnlyVolume,
        InstallLocation::elsewhere};
    for (const auto location : locations) {
        // The two locations in which the app cannot replace itself; the advice to copy it
        // elsewhere is added for these.
        const bool cannotUpdate =
            location == InstallLocation::translocated || location == InstallLocation::readOnlyVolume;
        SCOPED_TRACE(location.logName());
        // The install advice follows the screen's own tip after a blank line and does not replace
        // it. The other three sources give the same tip in all four locations.
        EXPECT_EQ(startupSourceTip(Source::screen, location),
                  cannotUpdate ? screen + "\n\n" + install : screen);
        EXPECT_EQ(startupSourceTip(Source::camera, location), camera);
        EXPECT_EQ(startupSourceTip(Source::mic, location), microphone);
        EXPECT_EQ(startupSourceTip(Source::systemAudio, location), systemAudio);
    }
}

TEST(SlowStartTextTest, PrintedFormsAreThePlatforms) {
    // Whole numbers keep a decimal, as in "15.0", and the same holds for sizes below. The log
    // lines expected by the watch tests contain these forms.
    EXPECT_EQ(printedSeconds(15s), "15.0 seconds");
    EXPECT_EQ(printedSeconds(1500ms), "1.5 seconds");
    EXPECT_EQ(printedNames({}), "[]");
    EXPECT_EQ(printedNames({"camera", "system audio"}), "[\"camera\", \"system audio\"]");
    EXPECT_EQ(printedSize(Size{1920, 1080}), "(1920.0, 1080.0)");
    EXPECT_EQ(printedSize(Size{1512.5, 0}), "(1512.5, 0.0)");
}

/// A take's recording state, the bubble's view state and a watch over them on the manual clock, with a
/// signed-in user whose saved recording type the test chooses.
class SlowStartWatchTest : public testing::Test {
protected:
    SlowStartWatchTest() {
        // The provider is shared by the whole process, so the one it replaces is kept and put back
        // by the destructor; later tests would otherwise see this user.
        previousUser_ = UserInfoProvider::setShared(std::make_shared<FakeUserInfoProvider>(
            UserInfo{std::nullopt, std::nullopt, std::string("user-7")}));
        recording->setScreenSize(Size{1920, 1080});
        // The watch gets plain pointers to the state, the defaults, the executor and the clock, so
        // these must outlive it.
        watch = std::make_unique<SlowStartWatch>(
            SlowStartWatchEnvironment{recording, &state, defaults.get(), &main, &clock});
    }
    ~SlowStartWatchTest() override {
        // The watch goes first, then the executor runs dry so that a cancelled step still queued
        // can finish while the state and the clock exist. The shared provider is restored last.
        watch.reset();
        main.runUntilIdle();
        UserInfoProvider::setShared(previousUser_);
    }

    /// The take goes into recording with its clock at 0 and, at once, the sources it waits for (none: not
    /// published); the host starts the watch as it does on that change.
    void startTake(Names waitingOn = {}) {
        recording->setSessionState(SessionState::recording(0));
        // The list is set before the watch starts, so the watch finds it on its first turn. An
        // empty list counts as not published and sends the watch into its 15 s wait.
        recording->setStartupWaitingOn(std::move(waitingOn));
        watch->start();
        main.runUntilIdle();
    }
    void advanceTo(Clock::Duration sinceStart) {
        // The target is counted from the fixture's start, so the step is whatever remains of it.
        // The executor is passed along so that steps woken on the way can run and set their next
        // sleep.
        clock.advance(start_ + sinceStart - clock.continuousNow(), main);
        main.runUntilIdle();
    }
    std::optional<std::string> shown() const { return state.showSlowStartWarning.get(); }

    ManualExecutor main;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::shared_ptr<RecordingState> recording = std::make_shared<RecordingState>();
    WidgetCameraViewState state;
    LogCapture logs;
    std::unique_ptr<SlowStartWatch> watch;

private:
    // Reads the clock, so it relies on being declared after it. It also stands for the take's
    // start, as long as a test does not move the clock before startTake().
    Clock::ContinuousTime start_ = clock.continuousNow();
    std::shared_ptr<const UserInfoProvider> previousUser_;
};

TEST_F(SlowStartWatchTest, ACameraThatNeverStartsGetsItsTitleAt8SecondsAndTheDetailAt28) {
    startTake({"camera"});
    // One millisecond short of the limit and then exactly on it: the pair of checks pins the
    // moment, not just the fact that the text appears. The same is done at 28 s.
    advanceTo(8s - 1ms);
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_EQ(logs.size(), 0u) << logs.dump();

    advanceTo(8s);
    EXPECT_EQ(shown(), kCameraTitle);
    advanceTo(28s - 1ms);
    EXPECT_EQ(shown(), kCameraTitle);
    // The second sleep is 20 s long and begins when the first text is shown, so the detail comes
    // at 8 + 20 s.
    advanceTo(28s);
    EXPECT_EQ(shown(), "Still waiting for your camera. You can keep waiting, or cancel and try again");
    // The recording type prints as nil because this test saves none in the defaults, and the size
    // is the one set by the fixture. Exactly two lines are expected, one for each text.
    EXPECT_EQ(
        logs.texts(),
        (Names{"[SlowStart] 8.0 seconds past wait start with no frames \xE2\x80\x94 waitingOn=[\"camera\"] "
               "isCameraOnly=false recordingType=nil screenSize=(1920.0, 1080.0) isRecording=true",
               "[SlowStart] 28.0 seconds past wait start with no frames \xE2\x80\x94 escalating \xE2\x80\x94 "
               "waitingOn=[\"camera\"] isRecording=true screenSize=(1920.0, 1080.0)"}));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.category, "main");
    }
    // Long after both texts, the watch has ended by itself and added no third line.
    advanceTo(60s);
    EXPECT_FALSE(watch->isRunning());
    EXPECT_EQ(logs.size(), 2u);
}

TEST_F(SlowStartWatchTest, ScreenAndCameraAwaitedGiveTheScreenTexts) {
    startTake({"screen", "camera"});
    advanceTo(8s);
    EXPECT_EQ(shown(), kScreenTitle);
    advanceTo(28s);
    EXPECT_EQ(shown(), kScreenDetail);
}

TEST_F(SlowStartWatchTest, ANeverPublishedListIsLoggedAt15SecondsAndACameraTakeGetsTheCameraTitle) {
    for (const bool cameraOnly : {false, true}) {
        SCOPED_TRACE(cameraOnly);
        logs.clear();
        saveRecordingType(cameraOnly ? RecordingDisplayType::camera : RecordingDisplayType::area, *defaults);
        // The second pass starts with the clock already moved on by the first, so the times are
        // counted from here and not with advanceTo(), which counts from the fixture's start.
        const auto begin = clock.continuousNow();
        startTake();
        clock.advance(begin + 15s - 1ms - clock.continuousNow(), main);
        EXPECT_EQ(logs.size(), 0u);
        clock.advance(1ms, main);
        EXPECT_EQ(logs.texts(), (Names{"[SlowStart] startupWaitingOn never published within 15.0 seconds "
                                       "\xE2\x80\x94 advising without a source list"}));
        // The 8 s start only when the 15 s wait for a list has run out, so the title comes 23 s
        // into the take and the detail at 43 s.
        clock.advance(8s - 1ms, main);
        EXPECT_EQ(shown(), std::nullopt);
        clock.advance(1ms, main);
        EXPECT_EQ(shown(), cameraOnly ? kCameraTitle : kScreenTitle);
        EXPECT_NE(logs.texts().back().find(cameraOnly ? "isCameraOnly=true recordingType=Optional(camera)"
                                                      : "isCameraOnly=false recordingType=Optional(area)"),
                  std::string::npos)
            << logs.texts().back();
        clock.advance(20s, main);
        // With no names to list, the detail is the screen's even for a camera-only take; the saved
        // type changes the title but not this text.
        EXPECT_EQ(shown(), kScreenDetail);
        EXPECT_EQ(logs.size(), 3u);
        // The take ends; the watch keyed on recording starts again and clears.
        recording->setSessionState(SessionState::idle());
        watch->start();
        main.runUntilIdle();
        EXPECT_EQ(shown(), std::nullopt);
    }
}

TEST_F(SlowStartWatchTest, AClockThatStartsAt5SecondsBringsNothing) {
    startTake({"screen"});
    advanceTo(5s);
    // An elapsed time above 0 means that frames are arriving. It comes 3 s before the first limit,
    // so the watch finds the take running and stays silent.
    recording->updateElapsed(1);
    advanceTo(60s);
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

TEST_F(SlowStartWatchTest, ATakeStopped10SecondsInClearsEveryWarningAndLogsNothing) {
    // No list is published, so at 10 s the watch is still inside its 15 s wait and has neither
    // logged nor shown anything.
    startTake();
    state.showMicWarning.set("mic");
    state.showCameraEffectsWarning.set("effects");
    // Set by hand after the watch's first turn, to show that the end of the take clears all three
    // warnings, including one this watch did not put up.
    state.showSlowStartWarning.set("left over");
    advanceTo(10s);
    EXPECT_TRUE(watch->isRunning());

    recording->setSessionState(SessionState::idle());
    watch->start(); // its host restarts it on the change of recording
    main.runUntilIdle();
    EXPECT_EQ(state.showMicWarning.get(), std::nullopt);
    EXPECT_EQ(state.showCameraEffectsWarning.get(), std::nullopt);
    EXPECT_EQ(shown(), std::nullopt);
    // Well past the 43 s at which the last text of an undisturbed watch would have come.
    advanceTo(60s);
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_EQ(logs.size(), 0u) << logs.dump();
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the cancelled watch left a sleep behind";
}

TEST_F(SlowStartWatchTest, ACancelledWatchEndsAtOnceWithoutALogOrAChange) {
    startTake({"microphone"});
    advanceTo(8s);
    ASSERT_EQ(shown(), kMicrophoneTitle);
    logs.clear();
    watch->cancel();
    main.runUntilIdle();
    EXPECT_FALSE(watch->isRunning());
    advanceTo(60s);
    // Cancelling leaves the text that is already shown. The warnings are cleared by a watch
    // started while nothing is recording, not by the end of an old one.
    EXPECT_EQ(shown(), kMicrophoneTitle);
    EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

TEST_F(SlowStartWatchTest, AWatchCancelledBeforeItsFirstTurnTouchesNothing) {
    state.showMicWarning.set("mic");
    watch->start(); // not recording: it would clear the warnings
    watch.reset();  // its host went first
    main.runUntilIdle();
    // Starting only queues the first step on the executor. The watch is destroyed before that step
    // gets its turn, so the step must notice this and leave the warning as it is.
    EXPECT_EQ(state.showMicWarning.get(), "mic");
}

TEST_F(SlowStartWatchTest, AWatchWhoseTimerFiredJustBeforeItWasCancelledStillChangesNothing) {
    startTake({"camera"});
    // The 8 s sleep wakes and its resumption waits on the executor; the cancellation comes first.
    clock.advance(8s);
    // The clock was moved without the executor, so the sleep is over but its continuation is still
    // queued. The watch therefore has to check for cancellation after waking too, not just cut its
    // sleep short.
    watch->cancel();
    main.runUntilIdle();
    EXPECT_EQ(shown(), std::nullopt);
    EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

TEST_F(SlowStartWatchTest, StartingAgainReplacesTheRunningWatch) {
    startTake({"camera"});
    advanceTo(6s);
    watch->start(); // still recording: a new watch, whose 8 s count from now
    main.runUntilIdle();
    // 13 s is past the first watch's limit of 8 s but only 7 s into the second one, so a text here
    // would have come from the watch that was replaced.
    advanceTo(13s);
    EXPECT_EQ(shown(), std::nullopt);
    // 6 s plus the new watch's own 8 s.
    advanceTo(14s);
    EXPECT_EQ(shown(), kCameraTitle);
    EXPECT_EQ(logs.size(), 1u) << "only the new watch escalates";
}

} // namespace
} // namespace qv
