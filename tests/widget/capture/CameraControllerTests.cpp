/*
 * Runs the camera controller against synthetic cameras, a manual clock and hand-pumped executors,
 * so permission, selection, set-up, recovery, unplugging, sleep and resolution changes happen in
 * steps the test decides. launch() creates the controller and pumps until a camera runs; tests
 * then drive() its tasks to the end, or spawn() those that must wait for time, the guard or the
 * main executor. Events enter through the cameras, the providers or the notification centres.
 * Results are read from the controller's state, the recording probe, the stored defaults and the
 * log, whose counts add up over a whole test.
 */
#include "widget/capture/CameraController.h"

#include "ControllerTestSupport.h"
#include "core/foundation/Preferences.h"
#include "platform/capture/SyntheticDevices.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(CameraBurnTests, OnlyAStoredFalseMeansTheCameraIsBurnedIn) {
    auto defaults = UserDefaults::inMemory();
    EXPECT_FALSE(isCameraBurnActive(*defaults));
    defaults->set("recordCameraSeparately", true);
    EXPECT_FALSE(isCameraBurnActive(*defaults));
    // The text "false" is not a stored boolean and must not be taken for one, so the camera still
    // counts as recorded separately.
    defaults->set("recordCameraSeparately", std::string("false"));
    EXPECT_FALSE(isCameraBurnActive(*defaults));
    defaults->set("recordCameraSeparately", false);
    EXPECT_TRUE(isCameraBurnActive(*defaults));
}

class CameraControllerTests : public testing::Test {
protected:
    CameraControllerTests() {
        // The member initialisers have already made both cameras; they become discoverable only
        // here, before any controller exists. With front as the default, a launch without a stored
        // choice ends on it.
        provider.plugIn(front);
        provider.plugIn(usb);
        provider.setDefaultDevice("front");
    }

    ~CameraControllerTests() override {
        // A stop ends every session the controller started: none was lost on the way.
        if (controller) {
            // Stopping, releasing and draining come in this order so that work still queued can
            // end its captures before they are counted. Tests that release the controller
            // themselves skip the first two steps and still face the count.
            drive(controller->stopCamera());
            controller.reset();
        }
        executor.runUntilIdle();
        for (const auto& camera : cameras) {
            EXPECT_EQ(camera->runningCaptures(), 0u) << camera->localizedName();
        }
    }

    std::shared_ptr<CameraController> makeController() {
        // The controller gets the held executor as its main one, so a test can stall just the hops
        // to main while the rest goes on. Calling this again replaces the fixture's controller,
        // but defaults, provider and recording state carry over to the next one.
        controller = CameraController::make(
            CameraControllerEnvironment{provider, executor, main, clock, *defaults, center, workspace},
            recordingState);
        return controller;
    }

    // Starts discovery and waits until a camera runs with the guard free, or until `settled` holds.
    void launch(std::function<bool()> settled = {}) {
        // The default wait ends only with a running camera. A test that expects None, a denial or
        // a held guard has to pass its own condition, since idleWithCamera() would not come true
        // there. The final pump also finishes jobs that were queued behind the awaited state.
        makeController();
        drive(controller->setUp());
        executor.runUntil(settled ? settled : [this] { return idleWithCamera(); });
        executor.runUntilIdle();
    }
    bool idleWithCamera() {
        // Both flags matter: with a camera running but the guard still held, the next request
        // would wait or be turned away instead of acting.
        return controller->state().isRunning.get() && !controller->state().isConfiguring.get();
    }
    std::function<bool()> logged(std::string text) {
        // The text is captured by value because the returned function is polled later, when the
        // caller's argument may be gone.
        return [this, text] {
            return logs.contains(text);
        };
    }
    void waitForLog(const std::string& text, std::size_t times = 1) {
        // Counts from the start of the test, not from this call: waiting for a second occurrence
        // takes times = 2, and a line already logged often enough ends the wait at once.
        executor.runUntil([&] { return logs.count(text) >= times; });
        executor.runUntilIdle();
    }
    void advance(Clock::Duration duration) {
        // Timers that have come due resume only when the executor is pumped, so without this the
        // clock would move and the waiting tasks would not.
        clock.advance(duration);
        executor.runUntilIdle();
    }

    // Both the device notice and the device list report a lost camera. The later one waits for the earlier
    // one's guard and goes on once the earlier one has let go of the session and of the guard. By then a
    // camera that takes over may already run, so its session is not waited for.
    void letTheStopsFinish() {
        // The guard is also free before the first report has begun its work, so that check alone
        // could end the wait at once. A recorded clearing of the session shows that a stop really
        // took place.
        executor.runUntil([&] {
            return recordingState->cameraSessionClears > 0 && !controller->state().isConfiguring.get();
        });
        executor.runUntilIdle();
    }
    // The controller let go of its session and finished the operation that did.
    bool idleWithoutCamera() {
        // Looks at the session published to the recording state, which is cleared through the main
        // executor, and so covers the end of the hand-over, not just the camera's halt.
        return !recordingState->cameraSession && !controller->state().isConfiguring.get();
    }
    template <class T> T drive(Task<T> task) { return executor.drive(std::move(task)); }
    bool running() { return drive(controller->isRunning()); }
    std::shared_ptr<CaptureSession> session() { return drive(controller->captureSession()); }
    std::string selected() { return drive(controller->selectedDevice()).id; }
    std::optional<std::string> preference() {
        return defaults->stringValue(CameraController::kPreferredCameraKey);
    }
    std::shared_ptr<CaptureDevice> sessionCamera(const std::shared_ptr<CaptureSession>& s) {
        // Gives null unless the session has exactly one input. Comparing the result with a camera
        // therefore also proves that a switch left no second input behind.
        auto inputs = s->inputs();
        return inputs.size() == 1 ? std::dynamic_pointer_cast<CaptureDeviceInput>(inputs.front())->device()
                                  : nullptr;
    }
    // Makes a camera and records it for the destructor's check on running captures, but does not
    // plug it in. A camera made by any other route would escape that check.
    std::shared_ptr<SyntheticCamera>
    camera(std::string id, std::string name,
           std::vector<CaptureDeviceFormat> formats = SyntheticCamera::standardFormats()) {
        auto made = SyntheticCamera::make(std::move(id), std::move(name), std::move(formats), center, clock);
        cameras.push_back(made);
        return made;
    }
    void postRuntimeError(const std::shared_ptr<CaptureSession>& s, std::int64_t code) {
        // Imitates the session's own error report, with the session as the notification's object.
        // No camera is touched, so the session is still running when the controller hears of the
        // error, unlike after raise() on a camera.
        center.post(
            std::string(kCaptureSessionRuntimeErrorNotification),
            {{std::string(kCaptureSessionErrorKey),
              {{"domain", std::string(kCaptureErrorDomain)}, {"code", code}, {"description", "failure"}}}},
            s.get());
    }

    LogCapture logs{getenv("QV_TEST_LOGS") != nullptr};
    ManualClock clock;
    HeldExecutor main{executor}; // outlives the executor's last jobs, which may have passed through it
    PumpedExecutor executor;
    NotificationCenter center;
    NotificationCenter workspace;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    SyntheticCaptureDeviceProvider provider{MediaType::video, center};
    // Has to be declared before front and usb: their initialisers call camera(), which appends to
    // this list and uses center and clock above it.
    std::vector<std::shared_ptr<SyntheticCamera>> cameras;
    std::shared_ptr<SyntheticCamera> front = camera("front", "FaceTime HD");
    std::shared_ptr<SyntheticCamera> usb = camera("usb", "USB Camera");
    std::shared_ptr<RecordingStateProbe> recordingState = std::make_shared<RecordingStateProbe>(main);
    std::shared_ptr<CameraController> controller;
};

// Discovery, permission and selection

TEST_F(CameraControllerTests, ReleasingTheControllerStopsItsSession) {
    launch();
    const auto s = session();
    std::weak_ptr<CameraController> weak = controller;
    // The local s keeps the session alive past this point, so the checks below see a session that
    // was stopped and not merely destroyed. The expired weak pointer shows that no task or
    // observer still holds the controller.
    controller.reset();
    ASSERT_TRUE(weak.expired());
    EXPECT_FALSE(s->isRunning());
    EXPECT_EQ(front->runningCaptures(), 0u);
}

TEST_F(CameraControllerTests, LaunchRunsTheSystemDefaultWithoutStoringIt) {
    launch();
    ASSERT_EQ(recordingState->cameraDeviceWrites.size(), 1u);
    const auto& list = recordingState->cameraDeviceWrites.front();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "front");
    EXPECT_EQ(list[1].id, "usb");
    EXPECT_EQ(list[2].id, "none");
    EXPECT_EQ(list[2].name, "None");
    EXPECT_EQ(selected(), "front");
    // The default was chosen by the system, not by the user. Storing it would pin this camera even
    // if the system default changed later.
    EXPECT_FALSE(preference());

    const auto s = session();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->isRunning());
    EXPECT_EQ(sessionCamera(s), front);
    EXPECT_EQ(recordingState->cameraSession, s);
    EXPECT_EQ(recordingState->selectedCameraDevice.id, "front");
    EXPECT_TRUE(recordingState->cameraGranted);
    EXPECT_TRUE(recordingState->allOnMain);
    EXPECT_TRUE(controller->state().cameraGranted.get());
    EXPECT_TRUE(controller->state().isRunning.get());
    EXPECT_FALSE(controller->state().error.get());

    // The saved quality (FHD when unset) picks the 1080-line format at 30 fps.
    const CameraSpec expected{"front", "FaceTime HD", {1920, 1080}, {1920, 1080}, 30, false};
    EXPECT_EQ(drive(controller->cameraSpec()), expected);
    EXPECT_EQ(controller->state().cameraSpec.get(), expected);
    EXPECT_EQ(drive(controller->cameraWidth()), 1920);
    EXPECT_EQ(drive(controller->cameraHeight()), 1080);
    EXPECT_EQ(drive(controller->maxFrameRate()), 30.0);
    // The rate limit is stored as the shortest time per frame, so 30 fps appears as 1/30 s.
    EXPECT_EQ(front->activeVideoMinFrameDuration(), MediaTime::make(1, 30));
    EXPECT_TRUE(drive(controller->activeCameraEffects()).empty());
    EXPECT_TRUE(logs.contains("[CameraController] Using selected camera: FaceTime HD"));
    EXPECT_TRUE(logs.contains("[CameraController] Camera isRunning true"));
    EXPECT_TRUE(logs.contains("[CameraController] Camera granted true"));
}

TEST_F(CameraControllerTests, TheStoredCameraIsRestoredAndSavedAgainAndAMissingOneFallsBackWithoutSaving) {
    struct Case {
        const char* stored;
        const char* selected;
    } cases[] = {{"usb", "usb"}, {"gone", "front"}, {"none", "none"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        defaults->set(CameraController::kPreferredCameraKey, std::string(c.stored));
        // The "none" case has no running camera to wait for, so the wait is on the selection and a
        // free guard. With "gone" stored, the selection settles on front while the stored value
        // stays "gone".
        launch([&] { return selected() == c.selected && !controller->state().isConfiguring.get(); });
        EXPECT_EQ(selected(), c.selected);
        EXPECT_EQ(running(), std::string(c.selected) != "none");
        EXPECT_EQ(preference(), c.stored); // a fallback never overwrites the user's choice
        // Ends this round's session and controller, so that the next stored value is read by a
        // fresh launch and not met by a camera already running.
        drive(controller->stopCamera());
        controller.reset();
    }
}

TEST_F(CameraControllerTests, WithoutAnyCameraOnlyNoneIsListedAndNothingStarts) {
    // Both go before the controller exists, so this is a launch with an empty list and not a
    // disconnection. No camera will ever run, hence the wait for a log line.
    provider.unplug("front");
    provider.unplug("usb");
    launch(logged("[CameraController] Camera already selected none"));
    ASSERT_EQ(recordingState->cameraDeviceWrites.back().size(), 1u);
    EXPECT_EQ(recordingState->cameraDeviceWrites.back().front().id, "none");
    EXPECT_EQ(selected(), "none");
    EXPECT_FALSE(session());
    EXPECT_FALSE(logs.contains("[CameraController] Activate camera"));
    EXPECT_FALSE(preference());
}

TEST_F(CameraControllerTests, CamerasSharingANameAreNumberedInListOrder) {
    provider.plugIn(camera("usb-2", "USB Camera"));
    launch();
    const auto list = drive(controller->devices());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "FaceTime HD");
    // Only names that occur twice get a number, by position: usb was plugged in before usb-2 and
    // takes (1), while the single FaceTime HD keeps its plain name.
    EXPECT_EQ(list[1].name, "USB Camera (1)");
    EXPECT_EQ(list[2].name, "USB Camera (2)");
    EXPECT_EQ(list[3].id, "none");
}

TEST_F(CameraControllerTests, SelectingTheSelectedCameraOnlyLogsAndARefreshOfTheSameDevicesPublishesNothing) {
    launch();
    // Marked as a user's choice, yet nothing is stored: the check for the camera already selected
    // comes before the preference is written.
    drive(controller->selectDevice(Device{"front", "FaceTime HD"}, true));
    EXPECT_FALSE(preference());
    EXPECT_TRUE(logs.contains("[CameraController] Camera already selected front"));

    drive(controller->setUp()); // discovery runs: a refresh
    // The count stays at the one write from launch, because a refresh that finds an equal list is
    // not written to the recording state again.
    EXPECT_EQ(recordingState->cameraDeviceWrites.size(), 1u);
    // A camera plugged in is published by the discovery itself.
    provider.plugIn(camera("desk", "Desk Camera"));
    executor.runUntil([&] { return recordingState->cameraDeviceWrites.size() == 2; });
    EXPECT_EQ(recordingState->cameraDeviceWrites.back().size(), 4u);
    EXPECT_EQ(selected(), "front");
}

TEST_F(CameraControllerTests, AUserChoiceSwitchesInsideTheRunningSessionAndNoneStopsIt) {
    launch();
    const auto s = session();
    // The switch replaces the input inside the session, so whoever holds the published session
    // keeps a valid one. The capture counts show that the old camera was let go as well as the new
    // one started.
    drive(controller->selectDevice(Device{"usb", "USB Camera"}, true));
    EXPECT_EQ(preference(), "usb");
    EXPECT_EQ(session(), s); // the same session, another input
    EXPECT_EQ(sessionCamera(s), usb);
    EXPECT_TRUE(s->isRunning());
    EXPECT_EQ(usb->runningCaptures(), 1u);
    EXPECT_EQ(front->runningCaptures(), 0u);
    EXPECT_EQ(drive(controller->cameraSpec())->id, "usb");
    EXPECT_TRUE(logs.contains("[CameraController] Changing camera to USB Camera (usb)"));
    EXPECT_EQ(recordingState->selectedCameraDevice.id, "usb");

    drive(controller->setCameraOutput(std::make_shared<CaptureVideoDataOutput>()));
    EXPECT_TRUE(s->outputs().empty()); // the caller attaches its output itself
    // None is a choice like any other and is stored when the user makes it. It ends the session
    // and also clears what belonged to it: the output, the spec and the sizes.
    drive(controller->selectDevice(Device::none, true));
    EXPECT_EQ(preference(), "none");
    EXPECT_FALSE(session());
    EXPECT_FALSE(s->isRunning());
    EXPECT_FALSE(recordingState->cameraSession);
    EXPECT_FALSE(drive(controller->cameraOutput()));
    EXPECT_FALSE(drive(controller->cameraSpec()));
    EXPECT_FALSE(drive(controller->cameraWidth()));
    EXPECT_FALSE(controller->state().isRunning.get());
    EXPECT_TRUE(logs.contains("[CameraController] Stop camera requested"));
}

TEST_F(CameraControllerTests, DeniedAccessSelectsNoneAndReportsItButKeepsTheStoredChoice) {
    provider.setAuthorizationStatus(CaptureAuthorizationStatus::notDetermined);
    provider.setAccessAnswer(false);
    launch([&] { return controller->state().error.get().has_value(); });
    executor.runUntilIdle();
    EXPECT_EQ(provider.accessRequests(), 1); // the prompt is shown once; later asks read the answer
    EXPECT_EQ(selected(), "none");
    EXPECT_EQ(controller->state().error.get(), CameraError::permissionDenied());
    EXPECT_FALSE(recordingState->cameraGranted);
    EXPECT_FALSE(session());

    // Cleared so that the error seen below must come from the selection and not from the launch.
    controller->state().error.set(std::nullopt);
    drive(controller->selectDevice(Device{"usb", "USB Camera"}, true));
    // The wish is stored although it cannot be met now. Preference and selection differ on purpose
    // here: a later launch with access can still find usb.
    EXPECT_EQ(preference(), "usb");
    EXPECT_EQ(selected(), "none");
    EXPECT_EQ(controller->state().selectedDevice.get().id, "none");
    EXPECT_EQ(recordingState->selectedCameraDevice.id, "none");
    EXPECT_EQ(controller->state().error.get(), CameraError::permissionDenied());
    EXPECT_FALSE(session());
}

TEST_F(CameraControllerTests, AfterCancellingSubscriptionsSetUpAsksAgainAndRediscovers) {
    launch();
    drive(controller->cancelSubscriptions());
    provider.plugIn(camera("desk", "Desk Camera"));
    executor.runUntilIdle();
    // The plugged-in camera is known to the provider but goes unseen. The next setUp() finds
    // front, usb, desk and None, which makes the four entries checked below.
    EXPECT_EQ(recordingState->cameraDeviceWrites.size(), 1u); // no longer observed

    drive(controller->setUp());
    executor.runUntil([&] { return recordingState->cameraDeviceWrites.size() == 2; });
    EXPECT_EQ(logs.count("[CameraController] Camera granted true"), 2u);
    EXPECT_EQ(recordingState->cameraDeviceWrites.back().size(), 4u);
}

// Session set-up and its failures

TEST_F(CameraControllerTests, ActivationDoesNothingWithoutAccessASelectionOrWithASessionAlready) {
    makeController();
    drive(controller->activateCamera()); // no access known, nothing selected
    // The early return is silent, so an empty log is the evidence that no activation began.
    EXPECT_TRUE(logs.texts().empty());
    launch();
    const auto s = session();
    // Comparing the number of lines catches any message at all, so the second call is shown to
    // return before it does any work, not just to keep the session.
    const auto lines = logs.texts().size();
    drive(controller->activateCamera());
    EXPECT_EQ(session(), s);
    EXPECT_EQ(logs.texts().size(), lines);
}

TEST_F(CameraControllerTests, ACameraThatIsNoLongerDiscoveredIsReplacedByTheDefault) {
    makeController();
    // No setUp() has run, so the selection itself has to bring about the activation. The unknown
    // id is found missing only when the camera is looked up, and the replacement must then reach
    // the controller, its state and the recording state alike.
    drive(controller->selectDevice(Device{"ghost", "Ghost Camera"}, false));
    executor.runUntil([&] { return idleWithCamera(); });
    EXPECT_TRUE(logs.contains("[CameraController] Selected camera not found, using default: FaceTime HD"));
    EXPECT_EQ(selected(), "front");
    EXPECT_EQ(controller->state().selectedDevice.get().id, "front");
    EXPECT_EQ(recordingState->selectedCameraDevice.id, "front");
    EXPECT_EQ(sessionCamera(session()), front);
}

TEST_F(CameraControllerTests, ASessionThatCannotStartFallsBackToNoneWithNothingLeftRunning) {
    struct Case {
        const char* name;
        std::function<void(SyntheticCamera&)> breakCamera;
        const char* logLine;
    } cases[] = {
        {"the camera is held by another program",
         [](SyntheticCamera& camera) {
             camera.failNextStart(captureError(kCaptureErrorNotPermitted, "busy"));
         },
         "[CameraController] Camera setup failed: Session not running"},
        {"the camera cannot be opened as an input",
         [](SyntheticCamera& camera) { camera.setConnected(false); },
         "[CameraController] Camera setup failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeController();
        // Grants access without setUp(), so no discovery selects front first and the broken camera
        // is the first one tried.
        drive(controller->updateCameraPermission(true));
        c.breakCamera(*usb);
        // The two faults strike at different stages: a refused start happens with the session
        // already built, a disconnected camera before its input exists. Both must end in the same
        // state, with the guard released and no capture left.
        drive(controller->selectDevice(Device{"usb", "USB Camera"}, true));
        executor.runUntilIdle();
        EXPECT_TRUE(logs.containsSubstring(c.logLine));
        EXPECT_EQ(controller->state().error.get(),
                  CameraError::setupFailed(CameraController::kSetupFailedMessage));
        EXPECT_EQ(selected(), "none");
        EXPECT_EQ(preference(), "usb"); // the fallback to none is not stored
        EXPECT_FALSE(session());
        EXPECT_FALSE(recordingState->cameraSession);
        EXPECT_FALSE(controller->state().isConfiguring.get());
        EXPECT_EQ(usb->runningCaptures(), 0u);
        usb->setConnected(true);
        controller.reset();
        executor.runUntilIdle();
    }
}

TEST_F(CameraControllerTests, ASwitchToACameraThatCannotBeOpenedStopsTheSession) {
    launch();
    const auto s = session();
    usb->setConnected(false); // still listed, but its input cannot be made
    // This failure is on the switching path, with a session already running. The controller does
    // not go back to front: the whole session stops and None is selected, the same end as a failed
    // first set-up.
    drive(controller->selectDevice(Device{"usb", "USB Camera"}, false));
    EXPECT_TRUE(logs.containsSubstring("[CameraController] Error changing camera: "));
    EXPECT_EQ(controller->state().error.get(),
              CameraError::setupFailed(CameraController::kSetupFailedMessage));
    EXPECT_EQ(selected(), "none");
    EXPECT_FALSE(session());
    EXPECT_FALSE(s->isRunning());
    usb->setConnected(true);
}

TEST_F(CameraControllerTests, SwitchingToTheCameraInUseChangesNothing) {
    launch();
    const auto s = session();
    // Called directly because selectDevice() returns earlier for the selected camera and would not
    // reach this second check, the one on the camera actually in the session.
    drive(controller->changeCamera("front"));
    EXPECT_TRUE(logs.contains("[CameraController] Already using camera front"));
    EXPECT_EQ(session(), s);
    EXPECT_EQ(sessionCamera(s), front);
    EXPECT_FALSE(logs.containsSubstring("Changing camera to"));
}

// The guard: an Osmo Pocket camera holds it for half a second while its format is applied again.
class CameraGuardTests : public CameraControllerTests {
protected:
    CameraGuardTests() {
        // The stored choice makes launch activate this camera instead of the default front, so the
        // guard is held from the first activation on.
        provider.plugIn(pocket);
        defaults->set(CameraController::kPreferredCameraKey, std::string("pocket"));
    }
    // Launches and returns while activation of the pocket camera waits for its second format pass.
    void launchHeld() {
        // Waiting for the log line returns in the middle of the activation. The manual clock
        // stands still, so the guard stays held for as long as the test likes, until it advances
        // 500ms.
        launch(logged("[CameraController] Applying DJI Osmo Pocket workaround..."));
        ASSERT_TRUE(controller->state().isConfiguring.get());
    }
    std::shared_ptr<SyntheticCamera> pocket = camera("pocket", "DJI OsmoPocket Camera");
};

TEST_F(CameraGuardTests, TheWorkaroundAppliesTheFormatAgainAfterHalfASecond) {
    launchHeld();
    EXPECT_FALSE(logs.containsSubstring("DJI final format"));
    advance(500ms);
    executor.runUntil([&] { return idleWithCamera(); });
    EXPECT_TRUE(logs.contains("[CameraController] DJI final format: 1920x1080"));
    // The recording controller asks again after attaching its output.
    TaskHandle<void> again = spawn(executor, controller->reapplyDJIWorkaround());
    executor.runUntil(
        [&] { return logs.count("[CameraController] Applying DJI Osmo Pocket workaround...") == 2; });
    advance(500ms);
    executor.runUntil([&] { return again.isDone(); });
    EXPECT_EQ(logs.count("[CameraController] DJI final format: 1920x1080"), 2u);

    drive(controller->selectDevice(Device{"front", "FaceTime HD"}, false));
    // The count below stays at 2, one from launch and one from the request above, which shows the
    // check is made against the camera now in use.
    drive(controller->reapplyDJIWorkaround()); // not a pocket camera: nothing
    EXPECT_EQ(logs.count("[CameraController] Applying DJI Osmo Pocket workaround..."), 2u);
}

TEST_F(CameraGuardTests, WhileTheGuardIsHeldOtherRequestsStandAsideAndACleanUpRunsAfterwards) {
    launchHeld();
    const auto s = session();
    ASSERT_TRUE(s);
    const auto lines = logs.texts().size();
    drive(controller->activateCamera()); // returns at once
    drive(controller->updateResolution());
    EXPECT_TRUE(logs.contains("[CameraController] Cannot update resolution during configuration"));
    drive(controller->handleSessionStopped());
    EXPECT_TRUE(logs.contains("[CameraController] Configurng stopped as requested"));
    pocket->raise(CaptureSourceEvent::interrupted);
    pocket->raise(CaptureSourceEvent::interruptionEnded);
    waitForLog("[CameraController] Session interruption ended — attempting to resume camera");
    // The four lines are one each from updateResolution(), handleSessionStopped(), the
    // interruption and its end. activateCamera() adds none, and a fifth would mean that one of
    // them had started real work.
    EXPECT_EQ(logs.texts().size(), lines + 4); // each only logged
    // Returns although the session is still there: the clean-up is remembered and carried out when
    // the activation releases the guard, so the caller is not blocked and the session is not
    // pulled away during set-up.
    drive(controller->cleanup());
    EXPECT_EQ(session(), s); // deferred

    advance(500ms);
    executor.runUntil([&] { return idleWithoutCamera(); });
    EXPECT_FALSE(s->isRunning());
    EXPECT_FALSE(recordingState->cameraSession);
    EXPECT_FALSE(drive(controller->cameraSpec()));
    EXPECT_EQ(selected(), "pocket"); // a clean-up keeps the selection
}

TEST_F(CameraGuardTests, AStopWaitsForTheGuardAndAStopNoticeMeanwhileIsExpected) {
    launchHeld();
    const auto s = session();
    // Driving the stop would never end, as the guard it waits for needs the clock to move. The
    // request is logged before the wait, so the line below shows that it has arrived.
    TaskHandle<void> stop = spawn(executor, controller->stopCamera());
    executor.runUntilIdle();
    EXPECT_TRUE(logs.contains("[CameraController] Stop camera requested"));
    // The stop waits behind the activation; a stop notice meanwhile starts nothing.
    drive(controller->handleSessionStopped());
    EXPECT_TRUE(logs.contains("[CameraController] Configurng stopped as requested"));
    EXPECT_FALSE(logs.contains("[CameraController] AVCaptureSession stopped unexpectedly"));
    EXPECT_FALSE(stop.isDone());
    EXPECT_EQ(session(), s);
    // The stop goes on as soon as the activation lets go of the guard.
    advance(500ms);
    // The activation finishes first and its session is then stopped, so nothing survives from the
    // set-up the stop had to wait for.
    executor.runUntil([&] { return stop.isDone(); });
    EXPECT_FALSE(logs.contains("[CameraController] AVCaptureSession stopped unexpectedly"));
    EXPECT_FALSE(session());
    EXPECT_FALSE(s->isRunning());
    EXPECT_FALSE(recordingState->cameraSession);
    EXPECT_EQ(selected(), "pocket");
}

TEST_F(CameraGuardTests, ASelectionWaitsForTheGuard) {
    launchHeld();
    TaskHandle<void> selection = spawn(executor, controller->selectDevice(Device{"usb", "USB Camera"}, true));
    executor.runUntilIdle();
    // The wait comes before the preference is written, so a waiting choice has no effect yet,
    // neither stored nor shown.
    EXPECT_EQ(preference(), "pocket"); // still waiting
    advance(500ms);
    executor.runUntil([&] { return selection.isDone(); });
    EXPECT_EQ(preference(), "usb");
    EXPECT_EQ(sessionCamera(session()), usb);
    EXPECT_FALSE(logs.containsSubstring("waitForConfiguration timed out"));
}

// However long a configuration runs, a selection waits for it: it never goes on beside it.
TEST_F(CameraControllerTests, ASelectionWaitsForAConfigurationThatOutlastsEightSeconds) {
    launch();
    // From here, jobs sent to main pile up. Everything else still runs, so the stop gets as far as
    // its hand-over and stays there with the guard held.
    main.hold();
    // The stop holds the guard while its hand-over of the session waits for the main executor.
    TaskHandle<void> stop = spawn(executor, controller->stopCamera());
    executor.runUntil([&] { return main.held() > 0; });
    ASSERT_TRUE(controller->state().isConfiguring.get());
    TaskHandle<void> selection = spawn(executor, controller->selectDevice(Device{"usb", "USB Camera"}, true));
    // 1000 steps of 10 ms make ten seconds. Each step pumps the executor, so a wait that re-arms a
    // short timer would get every chance to run out of patience.
    for (int step = 0; step < 1000; ++step) { // ten seconds, in steps short enough for any timer to fire
        advance(10ms);
    }
    EXPECT_FALSE(selection.isDone());
    EXPECT_FALSE(preference());
    EXPECT_EQ(controller->state().selectedDevice.get().id, "front");
    EXPECT_FALSE(logs.containsSubstring("waitForConfiguration"));

    main.release();
    // The release lets the stop finish first; the selection then gets the guard, stores usb and
    // starts it. That is why the stop must already be done when the selection is.
    executor.runUntil([&] { return selection.isDone(); });
    EXPECT_TRUE(stop.isDone());
    EXPECT_EQ(preference(), "usb");
    executor.runUntil([&] { return idleWithCamera(); });
    EXPECT_EQ(sessionCamera(session()), usb);
}

// Recovery

TEST_F(CameraControllerTests, RuntimeErrorsRestartTheSessionOnlyForTheirThreeCodes) {
    launch();
    const auto s = session();
    struct Case {
        std::int64_t code;
        bool restarts;
    } cases[] = {{kCaptureErrorDeviceFailed, true},
                 {kCaptureErrorDeviceInUse, true},
                 {kCaptureErrorInvalidArgument, true},
                 {kCaptureErrorDeviceNotConnected, false},
                 {kCaptureErrorServiceUnavailable, false}};
    std::size_t restarts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        postRuntimeError(s, c.code);
        executor.runUntilIdle();
        // The expected total grows only for codes that restart: 1, 2, 3, then 3 and 3. For the
        // last two the wait below is already met, so the counts after it are what shows that no
        // further restart began.
        restarts += c.restarts ? 1 : 0;
        waitForLog("[CameraController] Camera session restarted successfully", restarts);
        EXPECT_EQ(logs.count("[CameraController] CMIO error"), restarts);
        EXPECT_EQ(logs.count("[CameraController] Attempting to restart camera session"), restarts);
    }
    // A notice without an error entry must be tolerated and must not be read as one of the
    // restarting codes.
    center.post(std::string(kCaptureSessionRuntimeErrorNotification), {}, s.get()); // no error at all
    executor.runUntilIdle();
    EXPECT_EQ(logs.count("[CameraController] Attempting to restart camera session"), restarts);
    EXPECT_EQ(session(), s);
    EXPECT_TRUE(s->isRunning());
}

TEST_F(CameraControllerTests, ACameraThatFailsIsStartedAgainInTheSameSession) {
    launch();
    const auto s = session();
    // Raised on the camera and not posted by hand, so the capture really stops and the session
    // must start it again. One running capture at the end shows that the error report and the stop
    // notice together did not start it twice.
    front->raise(CaptureSourceEvent::runtimeError, captureError(kCaptureErrorDeviceFailed, "I/O error"));
    waitForLog("[CameraController] Camera session restarted successfully");
    executor.runUntil([&] { return s->isRunning() && idleWithCamera(); });
    EXPECT_TRUE(logs.contains("[CameraController] CMIO error"));
    EXPECT_EQ(session(), s);
    EXPECT_EQ(front->runningCaptures(), 1u);
}

TEST_F(CameraControllerTests, ARestartThatCannotStartRebuildsTheSessionHalfASecondLater) {
    launch();
    const auto s = session();
    // Set up before the failure below, so it is the restart that is refused. It applies to the
    // next start only, which lets the rebuilt session succeed with the same camera.
    front->failNextStart(captureError(kCaptureErrorNotPermitted, "refused"));
    // A stop with an error that does not restart by itself: the unexpected stop restarts.
    front->raise(CaptureSourceEvent::runtimeError, captureError(kCaptureErrorDeviceNotConnected, "gone"));
    waitForLog("[CameraController] Failed to restart session, recreating...");
    executor.runUntil([&] { return idleWithoutCamera(); });
    EXPECT_FALSE(s->isRunning());
    // The one activation is from launch. The old session is already gone, and the rebuild waits
    // until the clock has moved 500ms.
    EXPECT_EQ(logs.count("[CameraController] Activate camera"), 1u);
    advance(500ms);
    executor.runUntil([&] { return idleWithCamera(); });
    const auto rebuilt = session();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, s);
    EXPECT_TRUE(rebuilt->isRunning());
    EXPECT_EQ(recordingState->cameraSession, rebuilt);
    EXPECT_EQ(front->runningCaptures(), 1u);
    EXPECT_FALSE(controller->state().error.get());
}

TEST_F(CameraControllerTests, AnInterruptionThatEndsRestartsTheSession) {
    launch();
    front->raise(CaptureSourceEvent::interrupted);
    waitForLog("[CameraController] Session was interrupted");
    front->raise(CaptureSourceEvent::interruptionEnded);
    waitForLog("[CameraController] Camera session restarted successfully");
    EXPECT_TRUE(logs.contains("[CameraController] Session interruption ended — attempting to resume camera"));
    EXPECT_TRUE(running());
}

TEST_F(CameraControllerTests, ARestartWithoutASessionBuildsOne) {
    launch();
    // A clean-up ends the session but keeps the selection, so the restart still knows which camera
    // to build a session for.
    drive(controller->cleanup());
    EXPECT_FALSE(session());
    drive(controller->restartSession());
    EXPECT_TRUE(logs.contains("[CameraController] No session to restart, creating new one"));
    EXPECT_TRUE(session() && session()->isRunning());
}

// Disconnection

TEST_F(CameraControllerTests, UnpluggingTheRunningCameraReportsItAndLeavesNoneSelected) {
    // Removed before launch so that no other camera can take over. Once front goes too, the
    // selection can only end on None.
    provider.unplug("usb");
    defaults->set(CameraController::kPreferredCameraKey, std::string("front"));
    launch();
    const auto s = session();
    provider.unplug("front");
    letTheStopsFinish();
    executor.runUntil([&] { return selected() == "none" && idleWithoutCamera(); });
    executor.runUntilIdle();
    EXPECT_EQ(controller->state().disconnectedDeviceName.get(), "FaceTime HD");
    EXPECT_TRUE(controller->state().disconnectedDeviceWasCapturing.get());
    EXPECT_EQ(controller->state().error.get(), CameraError::deviceDisconnected("FaceTime HD"));
    EXPECT_EQ(controller->state().selectedDevice.get().id, "none");
    EXPECT_EQ(recordingState->selectedCameraDevice.id, "none");
    EXPECT_FALSE(recordingState->cameraSession);
    EXPECT_FALSE(s->isRunning());
    // A lost camera is not a change of mind: the stored choice stays, so a later launch can find
    // front again.
    EXPECT_EQ(preference(), "front");
    EXPECT_TRUE(logs.contains(LogLevel::error, "CameraController",
                              "[CameraController] Currently selected device was disconnected: FaceTime HD "
                              "(wasCapturing: true)"));
}

TEST_F(CameraControllerTests, AfterTheStoredCameraIsUnpluggedTheDefaultRunsAndItsReturnChangesNothing) {
    // Here the default differs from the stored choice, so after the loss a fallback camera runs
    // instead of None.
    provider.setDefaultDevice("usb");
    defaults->set(CameraController::kPreferredCameraKey, std::string("front"));
    launch();
    ASSERT_EQ(selected(), "front");
    provider.unplug("front");
    letTheStopsFinish();
    executor.runUntil([&] { return selected() == "usb" && idleWithCamera(); });
    EXPECT_EQ(sessionCamera(session()), usb);
    EXPECT_EQ(preference(), "front");
    EXPECT_EQ(controller->state().error.get(), CameraError::deviceDisconnected("FaceTime HD"));

    // Although front is both back and the stored choice, the controller stays with usb: a change
    // of the device list does not interrupt a camera that is running.
    provider.plugIn(front);
    executor.runUntil([&] { return recordingState->cameraDeviceWrites.back().size() == 3; });
    executor.runUntilIdle();
    EXPECT_EQ(selected(), "usb");
}

// Unplugging posts the device notice, then the new device list; both reach the controller's strand in that
// order and both find the selected camera gone. Held at their hops to main, the notice's report has stopped
// the camera before the list's report looks at it.
TEST_F(CameraControllerTests, ACameraUnpluggedWhileCapturingIsReportedOnceWhenTheListFindsItAlreadyStopped) {
    provider.unplug("usb");
    defaults->set(CameraController::kPreferredCameraKey, std::string("front"));
    launch();
    main.hold();
    provider.unplug("front");
    // The notice's report waits to publish that no session is left; the list waits to publish itself.
    executor.runUntil([&] { return main.held() == 2 && !controller->state().isRunning.get(); });
    main.release();
    executor.runUntil([&] { return selected() == "none" && idleWithoutCamera(); });
    executor.runUntilIdle();

    EXPECT_EQ(controller->state().disconnectedDeviceName.get(), "FaceTime HD");
    EXPECT_TRUE(controller->state().disconnectedDeviceWasCapturing.get());
    EXPECT_EQ(controller->state().error.get(), CameraError::deviceDisconnected("FaceTime HD"));
    EXPECT_EQ(logs.count("[CameraController] Currently selected device was disconnected: FaceTime HD "
                         "(wasCapturing: true)"),
              1u);
    // The list's report, resumed after the stop, would see an idle camera and log false. It must
    // recognise the loss as already reported and leave the first record, with its true, as it is.
    EXPECT_FALSE(logs.containsSubstring("(wasCapturing: false)"));
    EXPECT_EQ(recordingState->selectedCameraDevice.id, "none");
}

TEST_F(CameraControllerTests, AnotherDeviceUnpluggedIsOnlyLogged) {
    // A second provider on the same notification centre: the controller hears of every device
    // unplugged there, microphones included, and must compare it with its own camera before
    // acting.
    SyntheticCaptureDeviceProvider microphones{MediaType::audio, center};
    auto mic = SyntheticMicrophone::make("desk-mic", "Desk Mic", SyntheticMicrophone::Signal::silence(),
                                         48000, 1, center, clock);
    microphones.plugIn(mic);
    launch();
    microphones.unplug("desk-mic");
    waitForLog("[CameraController] Different device disconnected: Desk Mic, currently using: FaceTime HD");
    drive(controller->handleDeviceDisconnected(std::nullopt, std::nullopt));
    EXPECT_TRUE(logs.contains("[CameraController] Device disconnection notification without device object"));
    EXPECT_TRUE(running());
    EXPECT_FALSE(controller->state().error.get());
    EXPECT_FALSE(controller->state().disconnectedDeviceName.get());
}

// Sleep and wake

TEST_F(CameraControllerTests, SleepStopsTheCameraAndKeepsTheSelection) {
    launch();
    const auto s = session();
    workspace.post(std::string(kWorkspaceWillSleepNotification));
    executor.runUntil([&] { return idleWithoutCamera(); });
    executor.runUntilIdle();
    EXPECT_TRUE(logs.contains("[CameraController] System will sleep"));
    EXPECT_FALSE(s->isRunning());
    EXPECT_EQ(selected(), "front");
    // The stop removed every observer: the wake no longer reaches the controller.
    workspace.post(std::string(kWorkspaceDidWakeNotification));
    advance(1s);
    EXPECT_FALSE(logs.contains("[CameraController] System woke from sleep"));
    EXPECT_FALSE(session());
}

TEST_F(CameraControllerTests, ASessionStoppedDuringSleepIsRebuiltOneSecondAfterWake) {
    launch();
    const auto s = session();
    workspace.post(std::string(kWorkspaceWillSleepNotification));
    executor.runUntil([&] { return idleWithoutCamera(); });
    executor.runUntilIdle();
    // A stop notice that arrives while asleep, once the stop has finished.
    drive(controller->handleSessionStopped());
    EXPECT_TRUE(logs.contains("[CameraController] Session stopped due to system sleep"));

    // Called directly because the stop at sleep removed the observers, so a posted wake notice
    // would not arrive. It is spawned since the handler waits a second of manual time.
    TaskHandle<void> wake = spawn(executor, controller->handleSystemWake());
    executor.runUntilIdle();
    EXPECT_TRUE(logs.contains("[CameraController] System woke from sleep"));
    // 999ms must leave the session absent and one more millisecond must bring it, which pins the
    // delay to exactly one second.
    advance(999ms);
    EXPECT_FALSE(session());
    advance(1ms);
    executor.runUntil([&] { return wake.isDone(); });
    const auto rebuilt = session();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, s);
    EXPECT_TRUE(rebuilt->isRunning());
    EXPECT_EQ(front->runningCaptures(), 1u);

    // A stop notice after wake is unexpected again: the session is restarted.
    drive(controller->handleSessionStopped());
    EXPECT_TRUE(logs.contains("[CameraController] AVCaptureSession stopped unexpectedly"));
}

TEST_F(CameraControllerTests, AWakeWithoutACameraOrWithoutAccessOnlyLogs) {
    launch();
    drive(controller->selectDevice(Device::none, false));
    TaskHandle<void> wake = spawn(executor, controller->handleSystemWake());
    executor.runUntilIdle();
    advance(1s);
    executor.runUntil([&] { return wake.isDone(); });
    EXPECT_TRUE(logs.contains("[CameraController] System woke from sleep"));
    // The one activation is from launch. After the full second the handler finds None selected and
    // ends without another attempt.
    EXPECT_EQ(logs.count("[CameraController] Activate camera"), 1u);
    EXPECT_FALSE(session());
}

// Resolution and frames

TEST_F(CameraControllerTests, AnewQualityIsAppliedToTheRunningCameraWithinTheBurnLimit) {
    launch();
    const auto s = session();
    saveRecordingQuality(Resolution::HD, *defaults);
    drive(controller->updateResolution());
    EXPECT_TRUE(logs.contains("[CameraController] Updating resolution to 720p"));
    EXPECT_TRUE(logs.contains("[CameraController] Resolution updated to 1280x720"));
    EXPECT_EQ(drive(controller->cameraWidth()), 1280);
    EXPECT_EQ(front->activeFormat().height, 720);
    // The spec keeps the size from set-up while cameraWidth() follows the active format, so after
    // a change of resolution the two differ: 1920 here against 1280 above.
    EXPECT_EQ(drive(controller->cameraSpec())->size, (DeviceSize{1920, 1080})); // as set up
    EXPECT_EQ(session(), s);

    saveRecordingQuality(Resolution::UHD, *defaults);
    defaults->set("recordCameraSeparately", false); // burned into the screen video: 720 lines at most
    drive(controller->updateResolution());
    // The saved quality is UHD, but the burn limit holds the camera at 720 lines. Without the
    // limit the same setting brings 1080 on this camera.
    EXPECT_EQ(drive(controller->cameraHeight()), 720);
    drive(controller->updateResolutionWithoutLimit());
    EXPECT_EQ(drive(controller->cameraHeight()), 1080);

    drive(controller->stopCamera());
    drive(controller->updateResolution());
    EXPECT_TRUE(logs.contains("[CameraController] No active camera to update resolution"));
}

TEST_F(CameraControllerTests, ThePublishedSessionDeliversTheCameraFramesToTheRecordingOutput) {
    launch();
    const auto s = session();
    // As the recording controller attaches its own output.
    auto output = std::make_shared<CaptureVideoDataOutput>();
    SerialQueue cameraQueue("camera-frames");
    std::mutex mutex;
    std::vector<VideoDimensions> sizes;
    output->setSampleBufferDelegate(
        [&](const SampleBuffer& sample) {
            // The delegate runs on cameraQueue while the test reads from its own thread, so both
            // sides take the lock.
            std::lock_guard lock(mutex);
            sizes.push_back(sample.formatDescription()->dimensions());
        },
        &cameraQueue);
    s->beginConfiguration();
    s->addOutput(output);
    s->commitConfiguration();
    // The output is already attached to the session; this only tells the controller about it, and
    // stopCamera() makes it forget it again.
    drive(controller->setCameraOutput(output));
    EXPECT_EQ(drive(controller->cameraOutput()), output);
    // The output drops a frame while its delegate is still busy with the one before: each frame is let
    // through before the next is made.
    for (int i = 0; i < 5; ++i) {
        // 34ms is just over one frame at 30 fps (33.3ms), so each step makes a new frame due.
        // flush() and sync() then push it through the camera and the delegate's queue.
        clock.advance(34ms);
        front->flush();
        cameraQueue.sync([] {});
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(sizes.size(), 3u);
        EXPECT_EQ(sizes.back().width, 1920);
        EXPECT_EQ(sizes.back().height, 1080);
    }
    drive(controller->stopCamera());
    EXPECT_FALSE(drive(controller->cameraOutput()));
    // The delegate holds references to the local mutex and sizes, which are destroyed before
    // output is, so it is detached while they still exist.
    output->setSampleBufferDelegate(nullptr, nullptr);
}

} // namespace
} // namespace qv
