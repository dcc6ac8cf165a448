/*
 * Drives the three ways a take can start, from the camera, from a pick and at once from the
 * display under the pointer, against fakes and a clock moved by hand. A start waits for a pending
 * teardown and for the selected devices before it touches the session. The controller's checks
 * then run beside the pick, or ahead of the display lookup, and only after them is the controller
 * asked to start. Tests that need to step in use begin and then move the pick, a gate or the
 * clock, with runUntilIdle carrying the work forward; run sees a start through to its end.
 */
#include "ViewModelTestSupport.h"

#include <chrono>
#include <stdexcept>

namespace qv::viewmodel_test {
namespace {

using namespace std::chrono_literals;

class WidgetViewModelStartTests : public ViewModelWorld {
protected:
    /// A camera the widget shows as selected, and running.
    void selectCamera() {
        // Both lines are needed. A camera that is selected but not running would be asked to
        // activate first, which the tests using this helper do not want.
        camera->state().selectedDevice.assign(Device{"cam-1", "Desk Camera"});
        camera->state().isRunning.set(true);
    }
};

// With no camera selected the start ends in an alert and returns normally. The session stays idle
// and the controller is not asked.
TEST_F(WidgetViewModelStartTests, ACameraTakeWithoutACameraOnlyExplains) {
    // The answer is queued first because the alert comes up inside run, where the test has no
    // chance to press the button.
    alerts.script("OK");
    run(model->beginCameraCapture());
    const auto shown = alerts.shown();
    ASSERT_EQ(shown.size(), 1u);
    const Alert& alert = shown[0].alert;
    EXPECT_EQ(alert.messageText, "Recording stopped");
    EXPECT_EQ(alert.informativeText, "You need to select a camera to continue");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    EXPECT_EQ(alert.style, Alert::Style::critical);
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    EXPECT_EQ(controller->count("startCameraRecording"), 0u);
}

TEST_F(WidgetViewModelStartTests, ACameraTakeStartsAfterOneSecond) {
    selectCamera();
    // Empty until the controller is asked, so the check below also fails if the start never
    // reached it.
    std::optional<bool> restartingAtStart;
    controller->onStart = [&] {
        restartingAtStart = model->isRestarting.get();
    };
    // The session shows recording(0) as soon as begin returns, a full second before the controller
    // is asked.
    auto take = begin(model->beginCameraCapture());
    EXPECT_EQ(state->sessionState(), SessionState::recording(0));
    EXPECT_TRUE(model->recordingStartedAt.get());
    // 999 ms and then 1 ms pin the wait to exactly one second: nothing happens at 999, and the
    // take is done at 1000.
    advance(999ms);
    EXPECT_EQ(controller->count("startCameraRecording"), 0u);
    advance(1ms);
    ASSERT_TRUE(take.isDone());
    take.get();
    EXPECT_EQ(restartingAtStart, true);
    // The flag was true when the controller was asked, so it spans the start and has to be dropped
    // once that has succeeded.
    EXPECT_FALSE(model->isRestarting.get());
}

// Two ways to fail, in the wait and in the controller. Either way the caller gets the exception
// and the session, which already showed recording(0), returns to idle.
TEST_F(WidgetViewModelStartTests, AFailedCameraTakeGoesBackToIdleAndRaises) {
    selectCamera();
    // Cancelled during the one-second wait: the controller is never asked.
    auto cancelled = begin(model->beginCameraCapture());
    // Cancelling only requests the end; runUntilIdle lets the take notice it, and get then
    // rethrows it as CancellationError.
    cancelled.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(cancelled.isDone());
    EXPECT_THROW(cancelled.get(), CancellationError);
    EXPECT_EQ(controller->count("startCameraRecording"), 0u);
    EXPECT_EQ(state->sessionState(), SessionState::idle());

    // The controller fails.
    controller->startFailure = std::make_exception_ptr(std::runtime_error("camera busy"));
    EXPECT_THROW(run(model->beginCameraCapture()), std::runtime_error);
    EXPECT_TRUE(logs.contains("[WidgetVoewModel] Error beginCameraCapture camera busy"));
    EXPECT_FALSE(model->isRestarting.get());
    EXPECT_EQ(state->sessionState(), SessionState::idle());
}

// Runs the same pick twice, with the count-in set to 0 and with the setting removed. An unset
// count-in does not mean zero: the session is then still preparing when the controller is asked,
// since there is a count-in to wait for.
TEST_F(WidgetViewModelStartTests, APickedTakeGoesLiveAtOnceOnlyWithoutACountIn) {
    for (std::optional<std::int64_t> countIn :
         {std::optional<std::int64_t>(0), std::optional<std::int64_t>()}) {
        SCOPED_TRACE(countIn ? "count-in 0" : "count-in unset");
        if (countIn) {
            defaults->set("countIn", DefaultsValue(*countIn));
        } else {
            defaults->remove("countIn");
        }
        // Both values are captured at the moment the controller is asked, since looking after the
        // take has finished could not show the order.
        std::optional<SessionState> stateAtStart;
        std::optional<bool> pipelineStartedAtStart;
        controller->onStart = [&] {
            stateAtStart = state->sessionState();
            pipelineStartedAtStart = model->capturePipelineStarted();
        };
        auto take = begin(model->beginCapture(CaptureKind::window));
        EXPECT_EQ(state->sessionState(), SessionState::preparing());
        EXPECT_EQ(picker->lastKind, CaptureKind::window);
        EXPECT_FALSE(model->capturePipelineStarted());
        // The two seconds make the moment of the pick differ from the moment of the start, so the
        // count-in check below can tell them apart.
        advance(2s); // the user picks
        const auto pickedAt = clock.continuousNow();
        picker->pick();
        executor.runUntilIdle();
        ASSERT_TRUE(take.isDone());
        take.get();
        EXPECT_EQ(stateAtStart, countIn ? SessionState::recording(0) : SessionState::preparing());
        EXPECT_EQ(pipelineStartedAtStart, true);
        // The count-in is measured from the pick. A value from the start of the take would be two
        // seconds too early.
        EXPECT_EQ(controller->lastCountInStart, pickedAt);
        // Returns the session to idle so that the second pass begins like the first.
        run(model->resetToIdle());
    }
}

// The pick's overlays learn whether the microphone delivers from the widget's own level model, which tells
// only of changes: without it they would show the microphone as silent all through the pick.
TEST_F(WidgetViewModelStartTests, ThePickIsGivenTheWidgetsMicrophoneLevels) {
    auto take = begin(model->beginCapture(CaptureKind::display));
    ASSERT_TRUE(picker->isPicking());
    // Compared by identity: it has to be the widget's own level model, not another one with equal
    // readings.
    EXPECT_EQ(picker->lastAudioLevelsProvider, levels);
    // Ends the take before the test does. Its result is not fetched, because a cancelled pick
    // raises.
    picker->cancelPick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
}

// Posts the same notification in three stages. Only in the last, after the pick has handed the
// take to the controller, may it turn preparing into recording.
TEST_F(WidgetViewModelStartTests, TheCountInEndsIntoRecordingOnlyForATakeHandedToTheController) {
    // While idle: nothing.
    notifications.post(WidgetNotification::countInDidFinish);
    executor.runUntilIdle();
    EXPECT_EQ(state->sessionState(), SessionState::idle());

    // While the user still picks: nothing.
    auto take = begin(model->beginCapture(CaptureKind::display));
    notifications.post(WidgetNotification::countInDidFinish);
    executor.runUntilIdle();
    EXPECT_EQ(state->sessionState(), SessionState::preparing());

    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    EXPECT_EQ(state->sessionState(), SessionState::preparing()); // counting in
    notifications.post(WidgetNotification::countInDidFinish);
    executor.runUntilIdle();
    EXPECT_EQ(state->sessionState(), SessionState::recording(0));
}

// The pick succeeds but the checks say no. That is not an error: get returns without raising, the
// selection is dismissed and the controller never gets the start.
TEST_F(WidgetViewModelStartTests, RefusedChecksReturnToIdleAndCloseTheSelection) {
    controller->preflightAnswer = false;
    auto take = begin(model->beginCapture(CaptureKind::region));
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    take.get();
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    EXPECT_EQ(picker->calls.back(), "dismissSelection");
    EXPECT_EQ(controller->count("startRecording"), 0u);
}

// The checks run while the user picks, so a pick that is given up must take them down with it.
TEST_F(WidgetViewModelStartTests, ACancelledPickCancelsTheChecksAndRaises) {
    // Much longer than the one second that passes below, so the checks are certainly unfinished
    // when the pick is cancelled.
    controller->preflightDuration = 30s;
    auto take = begin(model->beginCapture(CaptureKind::display));
    advance(1s);
    picker->cancelPick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    EXPECT_THROW(take.get(), CancellationError);
    EXPECT_EQ(controller->count("preflightCancelled"), 1u);
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    // Matched only up to the space after beginCapture, which keeps the test free of the
    // exception's own wording.
    EXPECT_TRUE(logs.containsSubstring("[WidgetViewModel] Error beginCapture "));
    EXPECT_EQ(controller->count("startRecording"), 0u);
}

// The pick arrives after the take was reset. The start has to notice that it is no longer current
// and return quietly, without raising and without touching the idle session.
TEST_F(WidgetViewModelStartTests, ATakeResetWhileTheUserPicksStartsNothing) {
    auto take = begin(model->beginCapture(CaptureKind::display));
    run(model->resetToIdle());
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    take.get();
    EXPECT_EQ(controller->count("startRecording"), 0u);
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    EXPECT_FALSE(model->recordingStartedAt.get());
}

// The controller fails after the pick, so there is more to undo than with refused checks: the
// overlays are closed and the mark that the pipeline started is taken back.
TEST_F(WidgetViewModelStartTests, AFailedStartClosesTheOverlaysAndForgetsThePipeline) {
    controller->startFailure = std::make_exception_ptr(std::runtime_error("no frames"));
    auto take = begin(model->beginCapture(CaptureKind::display));
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    EXPECT_THROW(take.get(), std::runtime_error);
    EXPECT_TRUE(logs.contains("[WidgetViewModel] Error beginCapture no frames"));
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    // A failed start ends with closeSelectOverlays, whereas refused checks end with
    // dismissSelection.
    EXPECT_EQ(picker->calls.back(), "closeSelectOverlays");
    EXPECT_FALSE(model->capturePipelineStarted());

    // A count-in that ends late does not act on the next take while its user picks.
    controller->startFailure = nullptr;
    auto next = begin(model->beginCapture(CaptureKind::display));
    // The next take is still being picked. If the failed start's pipeline mark had been kept, this
    // late post could be taken for the new take's count-in and show it as recording.
    notifications.post(WidgetNotification::countInDidFinish);
    executor.runUntilIdle();
    EXPECT_EQ(state->sessionState(), SessionState::preparing());
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(next.isDone());
}

// A stop overtakes a start that the controller has not answered yet. The late return of that start
// must neither raise nor bring the session back from idle.
TEST_F(WidgetViewModelStartTests, AStopRacingAStartLeavesTheWidgetIdle) {
    // Without a count-in the session goes to recording before the controller has returned, which
    // is the state the stop has to meet.
    defaults->set("countIn", DefaultsValue(std::int64_t{0}));
    // Holds the controller inside startRecording until it is opened again, so the stop can be
    // placed exactly in between.
    controller->startGate.close();
    auto take = begin(model->beginCapture(CaptureKind::display));
    picker->pick();
    executor.runUntilIdle();
    ASSERT_EQ(controller->count("startRecording"), 1u); // held in go-live
    EXPECT_EQ(state->sessionState(), SessionState::recording(0));

    // Finishes while the start is still held, so the stop does not wait for it. It reaches the
    // controller as cancelRecording.
    auto stop = begin(model->stopCapture()); // a moment after the start: a cancel
    ASSERT_TRUE(stop.isDone());
    EXPECT_EQ(controller->count("cancelRecording"), 1u);
    EXPECT_EQ(state->sessionState(), SessionState::idle());

    controller->startGate.open(); // the superseded start returns quietly
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    take.get();
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    // Checked after both calls have ended, so neither the cancelled take nor the stop may leave
    // the model marked as busy.
    EXPECT_FALSE(model->isBusy());
}

// The teardown of a cancelled count-in is held open while a new take is asked for. The start has
// to wait, with the session idle and no picker, until the teardown is through.
TEST_F(WidgetViewModelStartTests, EveryStartWaitsForACancelledCountInsTeardown) {
    controller->cancelGate.close();
    notifications.post(WidgetNotification::cancelCountIn);
    // Posted twice on purpose: each post reaches the controller as a cancel of its own, and the
    // start below has to wait until the pending teardown covering them is done.
    notifications.post(WidgetNotification::cancelCountIn);
    executor.runUntilIdle();
    EXPECT_EQ(controller->count("cancelRecording"), 2u);
    ASSERT_TRUE(model->pendingTeardown());
    EXPECT_FALSE(model->pendingTeardown()->isDone());

    auto take = begin(model->beginCapture(CaptureKind::display));
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    EXPECT_FALSE(picker->isPicking());
    controller->cancelGate.open();
    executor.runUntilIdle();
    EXPECT_TRUE(picker->isPicking());
    // The finished teardown is also forgotten, so it does not linger as something still pending.
    EXPECT_FALSE(model->pendingTeardown());
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
}

// The display is missing from the cache at first and turns up only when the displays are
// enumerated again, as after plugging one in.
TEST_F(WidgetViewModelStartTests, AnInstantTakeFindsTheDisplayUnderThePointer) {
    Display second;
    second.displayID = 7;
    // Covers x from 1920 to 3200 and y from 0 to 1024, so the pointer at (2000, 300) lies inside,
    // 80 points from its left edge.
    second.frame = Rect(1920, 0, 1280, 1024);
    // Kept in the fake's hidden list, so the first lookup misses it and only the one after
    // reenumerateDisplays finds it.
    displays->hidden.push_back(second);
    displays->pointer = Point{2000, 300};

    run(model->instantDisplayCapture());

    // The order matters as much as the calls: refresh the cache, look, enumerate again, look once
    // more.
    EXPECT_EQ(displays->calls,
              (std::vector<std::string>{"updateDisplayCache", "display", "reenumerateDisplays", "display"}));
    EXPECT_EQ(logs.count(
                  "[DisplayManager] No cached SCDisplay under the pointer — re-enumerating before giving up"),
              1u);
    ASSERT_TRUE(controller->lastSpec);
    const auto* target = controller->lastSpec->target().asDisplay();
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->display->displayID, 7u);
    EXPECT_FALSE(target->crop);
    // An instant take has no count-in, so no starting moment is passed on and the session goes
    // straight to recording(0).
    EXPECT_FALSE(controller->lastCountInStart);
    EXPECT_EQ(state->sessionState(), SessionState::recording(0));
}

TEST_F(WidgetViewModelStartTests, AnInstantTakeWithNoDisplayUnderThePointerExplains) {
    alerts.script("OK");
    run(model->instantDisplayCapture());
    EXPECT_EQ(controller->count("startRecording"), 0u);
    // The same four calls as in the successful case. The second miss is final, so there is no loop
    // that keeps enumerating.
    EXPECT_EQ(displays->calls.size(), 4u); // one re-enumeration, then give up
    EXPECT_TRUE(logs.contains(
        "[WidgetViewModel] instantDisplayCapture: no display under the pointer, even after re-enumerating"));
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    EXPECT_FALSE(model->recordingStartedAt.get());
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].alert.informativeText, "Quorvia couldn't identify the display under your "
                                                       "pointer. If you've just connected or disconnected a "
                                                       "display, try again.");
}

// The checks come before the display lookup here, so a refusal leaves the display list untouched
// and no alert about the pointer can arise.
TEST_F(WidgetViewModelStartTests, AnInstantTakeRefusedByTheChecksLooksForNoDisplay) {
    controller->preflightAnswer = false;
    run(model->instantDisplayCapture());
    EXPECT_TRUE(displays->calls.empty());
    EXPECT_EQ(state->sessionState(), SessionState::idle());
}

// ---- the devices the widget shows as selected ----

enum class StartKind { screen, camera, instant };

// Each row selects a device that does not run and will not start, and goes through a different
// entry point. The start has to stop at the device, before any pick, display lookup or controller
// call.
TEST_F(WidgetViewModelStartTests, ASelectedDeviceThatWillNotStartIsExplainedAndNoTakeStarts) {
    const Device deskCamera{"cam-1", "Desk Camera"};
    const Device headset{"mic-1", "USB Headset"};
    // The camera is selected in every row and cameraRuns says whether it needs activating. The
    // microphone never runs, so selecting it is enough to make it the failing device.
    struct Case {
        const char* name;
        StartKind start;
        bool cameraRuns;
        bool microphoneSelected;
        /// What the camera's controller reports itself when its activation fails (none: it reports nothing).
        std::optional<CameraError> cameraReports;
        std::string alert; // "message|informative"
    };
    const std::vector<Case> cases = {
        {"a screen take with a camera that will not start", StartKind::screen, false, false, std::nullopt,
         "Camera Setup Failed|Camera setup failed, check it's plugged in and available"},
        {"a camera take with a microphone that is gone", StartKind::camera, true, true, std::nullopt,
         "Microphone Setup Failed|Microphone setup failed, check it's plugged in and available"},
        {"an instant take whose camera's controller says why", StartKind::instant, false, false,
         CameraError::permissionDenied(),
         "Camera Permission Required|Camera access denied. Please make sure your account may open the "
         "camera's device (usually the video group)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera->state().selectedDevice.assign(deskCamera);
        camera->state().isRunning.set(c.cameraRuns);
        microphone->state().selectedDevice.assign(c.microphoneSelected ? headset : Device::none);
        microphone->state().isRunning.set(false);
        // The row's report is captured by value, and the hook is replaced on each pass. Without a
        // report the model has to word the failure itself, which gives the general "Setup Failed"
        // alerts.
        camera->onActivation = [this, reports = c.cameraReports] {
            if (reports) {
                camera->state().error.set(reports);
            }
        };
        // Shown alerts add up over the passes, so each pass is measured against the number before
        // it: exactly one more, not one in all.
        const std::size_t alertsBefore = alerts.shown().size();
        alerts.script("OK");

        switch (c.start) {
        case StartKind::screen:
            run(model->beginCapture(CaptureKind::display));
            break;
        case StartKind::camera:
            run(model->beginCameraCapture());
            break;
        case StartKind::instant:
            run(model->instantDisplayCapture());
            break;
        }

        // Told with the device's own alert, once, and nothing of the take began.
        const auto shown = alerts.shown();
        ASSERT_EQ(shown.size(), alertsBefore + 1);
        EXPECT_EQ(shown.back().alert.messageText + "|" + shown.back().alert.informativeText, c.alert);
        EXPECT_EQ(state->sessionState(), SessionState::idle());
        EXPECT_FALSE(model->recordingStartedAt.get());
        EXPECT_TRUE(picker->calls.empty());
        EXPECT_TRUE(displays->calls.empty());
        // Not even the checks were begun, since the whole list of controller calls is empty.
        EXPECT_EQ(controller->calls, std::vector<std::string>{});
        // A running camera is left alone and a stopped one is asked once. In the first row that
        // gives 1 for the camera and 0 for the microphone, in the second 0 and 1.
        EXPECT_EQ(camera->count("activateCamera"), c.cameraRuns ? 0u : 1u);
        EXPECT_EQ(microphone->count("activateMicrophone"), c.microphoneSelected ? 1u : 0u);
        EXPECT_FALSE(camera->state().error.get());
        EXPECT_FALSE(microphone->state().error.get());
        // The counts add up as well, so they are cleared for the next row.
        camera->calls.clear();
        microphone->calls.clear();
    }
}

// A failure can reach the user in two ways, through the error the controller sets and through the
// activation that comes back without a running device. Only the first may show an alert.
TEST_F(WidgetViewModelStartTests, AMicrophoneFailureItsControllerReportedIsShownOnce) {
    // The controller's report is handled (and cleared) before its activation has returned to the start.
    microphone->state().selectedDevice.assign(Device{"mic-1", "USB Headset"});
    microphone->onActivation = [this] {
        microphone->state().error.set(AudioError::deviceUnavailable("Failed to switch to USB Headset"));
    };
    // Holds the activation after the report has been made, which separates the two moments. The
    // fake keeps only a pointer to this local, so it has to be opened, and the take finished,
    // before the test returns.
    Gate held;
    held.close();
    microphone->activationGate = &held;
    alerts.script("OK");
    auto take = begin(model->beginCapture(CaptureKind::window));
    // The alert is already up, and the error already cleared, while the start is still waiting for
    // the activation.
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_FALSE(microphone->state().error.get());

    held.open();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    take.get();
    // Still one alert once the activation has returned. The cleared error must not make the start
    // believe that nobody was told.
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].alert.messageText, "Microphone Unavailable");
    EXPECT_FALSE(picker->isPicking());
    EXPECT_EQ(state->sessionState(), SessionState::idle());
}

// The device check must cost no time on the clock. Running devices are not asked again, stopped
// ones are asked once, and in both passes the controller is reached exactly one second after the
// start.
TEST_F(WidgetViewModelStartTests, SelectedDevicesThatRunOrStartWhenAskedKeepTheStartsTiming) {
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "both running" : "both stopped, starting when asked");
        camera->state().selectedDevice.assign(Device{"cam-1", "Desk Camera"});
        microphone->state().selectedDevice.assign(Device{"mic-1", "USB Headset"});
        camera->state().isRunning.set(running);
        microphone->state().isRunning.set(running);
        // Makes the fakes come up when activated, which is what separates the second pass from the
        // refused starts above.
        camera->activationStarts = true;
        microphone->activationStarts = true;
        camera->calls.clear();
        microphone->calls.clear();
        controller->calls.clear();

        auto take = begin(model->beginCameraCapture());
        // Holds right after begin, so with stopped devices too the activation is over before the
        // one-second wait starts.
        EXPECT_EQ(state->sessionState(), SessionState::recording(0));
        EXPECT_EQ(camera->count("activateCamera"), running ? 0u : 1u);
        EXPECT_EQ(microphone->count("activateMicrophone"), running ? 0u : 1u);
        advance(999ms);
        EXPECT_EQ(controller->count("startCameraRecording"), 0u);
        advance(1ms);
        ASSERT_TRUE(take.isDone());
        take.get();
        EXPECT_EQ(controller->count("startCameraRecording"), 1u);
        EXPECT_TRUE(alerts.shown().empty());
        // Leaves the session idle for the second pass, which would otherwise begin on top of a
        // running take.
        run(model->resetToIdle());
    }
}

// A camera that is selected but not yet running looks the same as one that failed, except for
// isConfiguring. While that is set, the start has to wait instead of activating the camera or
// refusing.
TEST_F(WidgetViewModelStartTests, ACameraStillBeingConfiguredIsWaitedForNotRefused) {
    // A set-up begun when the program was brought forward still configures the camera as the user starts.
    camera->state().selectedDevice.assign(Device{"cam-1", "Desk Camera"});
    camera->state().isConfiguring.set(true);
    auto take = begin(model->beginCapture(CaptureKind::display));
    EXPECT_FALSE(picker->isPicking());
    EXPECT_EQ(state->sessionState(), SessionState::idle());

    // Set before isConfiguring is dropped, so a start woken by the end of the set-up finds the
    // camera running. The other way round it could see a stopped camera and ask for an activation.
    camera->state().isRunning.set(true);
    camera->state().isConfiguring.set(false);
    executor.runUntilIdle();
    EXPECT_TRUE(picker->isPicking());
    EXPECT_EQ(state->sessionState(), SessionState::preparing());
    // The set-up already under way brought the camera up, so the start must not ask for it a
    // second time.
    EXPECT_EQ(camera->count("activateCamera"), 0u);
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(take.isDone());
    take.get();
    EXPECT_EQ(controller->count("startRecording"), 1u);
    EXPECT_TRUE(alerts.shown().empty());
}

} // namespace
} // namespace qv::viewmodel_test
