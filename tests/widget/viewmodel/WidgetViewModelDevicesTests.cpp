// Device selection, the activation set-up, the sign-in observation and the busy flags of the view model.

#include "ViewModelWorld.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Drives the view model inside a ViewModelWorld: a test seeds device, session or sign-in state,
// starts an action, moves the world's clock and compares the calls noted in world.log with the
// expected list. Options such as the sign-in have to be put in place before world.make(), because
// creating the model can already run the set-up. The log is cleared after the seeding, so that
// only what the tested action did is compared. Tables of cases share one model, so each row sets
// again the state it depends on.
const Device kCamA{"cam-a", "Camera A"};
const Device kCamB{"cam-b", "Camera B"};
const Device kMicA{"mic-a", "Microphone A"};
const Device kMicB{"mic-b", "Microphone B"};
// Looked up in the captured log output, so the wording and the long dash have to stay identical to
// the message that the view model writes.
constexpr const char* kDeferredLine =
    "[WidgetViewModel] setup: not authenticated — deferring camera/mic session setup";

// GoogleTest builds a new fixture for each test, so no calls or log lines carry over. The world is
// not made here, which leaves a test room to replace its parts first.
class DevicesTest : public ::testing::Test {
protected:
    ViewModelWorld world;
    LogCapture logs;

    // Keeps the logged order but drops entries of other kinds, so that a set-up can be compared
    // exactly without listing what else the world notes.
    std::vector<std::string> controllerCalls() const {
        std::vector<std::string> calls;
        for (const auto& call : world.log.calls) {
            // rfind with position 0 can match only at the start, so this is a prefix test.
            if (call.rfind("camera.", 0) == 0 || call.rfind("microphone.", 0) == 0 ||
                call.rfind("recording.", 0) == 0) {
                calls.push_back(call);
            }
        }
        return calls;
    }
};

TEST_F(DevicesTest, ChoosingACameraComparesIdsAndAlwaysSetsTheRequestFlag) {
    struct Case {
        Device selected;
        Device chosen;
        bool requested;
        std::vector<std::string> calls;
    };
    // The first row keeps the id and changes only the name, and no call follows; the last goes
    // from none to none, also without a call. The flag follows the choice alone: true for a
    // device, false for none, even where the controller is not called.
    const std::vector<Case> cases = {
        {kCamA, Device{"cam-a", "Renamed"}, true, {}},
        {kCamA, Device::none, false, {"camera.selectDevice none true"}},
        {Device::none, kCamB, true, {"camera.selectDevice cam-b true"}},
        {Device::none, Device::none, false, {}},
    };
    world.make();
    for (const auto& c : cases) {
        world.camera->state().selectedDevice.set(c.selected);
        // Starts from the opposite of the expected value, so a choice that leaves the flag alone
        // fails the row.
        world.model->cameraRequested.set(!c.requested);
        world.log.clear();
        world.run(world.model->selectCamera(c.chosen));
        EXPECT_EQ(world.model->cameraRequested.get(), c.requested) << c.selected.id << " -> " << c.chosen.id;
        // Compares the whole log, so an unexpected extra call fails as well as a missing one.
        EXPECT_EQ(world.log.calls, c.calls) << c.selected.id << " -> " << c.chosen.id;
    }
}

TEST_F(DevicesTest, ARunningMicrophoneGetsItsOutputATenthOfASecondAfterTheChoiceWhetherOrNotATakeRuns) {
    world.make();
    for (const SessionState session : {SessionState::idle(), SessionState::recording(12)}) {
        world.setSession(session);
        // Both passes begin from mic-a, so that choosing mic-b is a change of device in the second
        // one too.
        world.microphone->state().selectedDevice.set(kMicA);
        world.microphone->state().isRunning.set(true);
        world.recording->audioOutputRequests.clear();
        world.log.clear();
        // Read before the choice starts, so the difference below covers the full wait.
        const auto chosenAt = world.clock.continuousNow();
        // Started rather than run to its end, because the choice waits on the clock that this test
        // moves by hand.
        auto choice = world.start(world.model->selectMicrophone(kMicB));
        world.settle();
        EXPECT_TRUE(world.log.has("microphone.selectDevice mic-b true"));
        // 99 ms must bring nothing and the next 1 ms the request, which pins the delay to exactly
        // 100 ms from both sides.
        world.advance(99ms);
        EXPECT_TRUE(world.recording->audioOutputRequests.empty()) << "not before 0.1 s";
        world.advance(1ms);
        ASSERT_EQ(world.recording->audioOutputRequests.size(), 1u);
        EXPECT_EQ(world.recording->audioOutputRequests[0] - chosenAt, 100ms);
        // The choice finishes together with its output request; nothing further is left waiting.
        EXPECT_TRUE(choice.isDone());
    }
}

TEST_F(DevicesTest, AMicrophoneThatIsNotRunningOrNoneOrAlreadyChosenGetsNoOutput) {
    struct Case {
        Device selected;
        bool running;
        Device chosen;
        std::vector<std::string> calls;
    };
    // Each row breaks one condition: the microphone is not running, the choice is none, or the id
    // is unchanged. The first two still reach selectDevice; the last, where only the name differs,
    // makes no call at all.
    const std::vector<Case> cases = {
        {kMicA, false, kMicB, {"microphone.selectDevice mic-b true"}},
        {kMicA, true, Device::none, {"microphone.selectDevice none true"}},
        {kMicA, true, Device{"mic-a", "Renamed"}, {}},
    };
    world.make();
    for (const auto& c : cases) {
        world.microphone->state().selectedDevice.set(c.selected);
        world.microphone->state().isRunning.set(c.running);
        world.log.clear();
        world.start(world.model->selectMicrophone(c.chosen));
        // Ten times the 0.1 s delay, so an output request that was merely late would still appear
        // in the log.
        world.advance(1s);
        EXPECT_EQ(world.log.calls, c.calls) << c.chosen.id;
    }
}

// The set-up matrix: which controller calls happen, in which order, for each starting position.
TEST_F(DevicesTest, SetupPreparesOnlyWhatIsSelectedAndNotRunning) {
    struct Case {
        const char* name;
        Device camera;
        bool cameraRunning;
        Device microphone;
        bool microphoneRunning;
        // Without a value the stored key is removed, which is a different start from the stored
        // text "none".
        std::optional<std::string> preferredCamera;
        // Handed to the microphone's activationStarts; with false the activation is called but no
        // audio output follows.
        bool microphoneStarts;
        std::vector<std::string> calls;
        bool requested;
        bool outputAfterTenth; // ensureAudioOutput waits 0.1 s
    };
    // The first two calls are the same in each row. A device that is selected but not running then
    // gets a second setUp and its activation, camera before microphone. The flag ends true where a
    // selected camera matches the preferred id, and also in the first row, where both devices run
    // and the seeded value stays.
    const std::vector<Case> cases = {
        {"both running",
         kCamA,
         true,
         kMicA,
         true,
         std::nullopt,
         true,
         {"camera.setUp", "microphone.setUp", "recording.ensureAudioOutput"},
         true,
         false},
        {"camera selected, not running",
         kCamA,
         false,
         Device::none,
         false,
         "cam-a",
         true,
         {"camera.setUp", "microphone.setUp", "camera.setUp", "camera.activateCamera"},
         true,
         false},
        {"no preferred camera",
         kCamA,
         false,
         Device::none,
         false,
         std::nullopt,
         true,
         {"camera.setUp", "microphone.setUp", "camera.setUp", "camera.activateCamera"},
         false,
         false},
        {"microphone selected, not running",
         Device::none,
         false,
         kMicA,
         false,
         "cam-a",
         true,
         {"camera.setUp", "microphone.setUp", "microphone.setUp", "microphone.activateMicrophone",
          "recording.ensureAudioOutput"},
         false,
         true},
        {"microphone does not start",
         Device::none,
         false,
         kMicA,
         false,
         std::nullopt,
         false,
         {"camera.setUp", "microphone.setUp", "microphone.setUp", "microphone.activateMicrophone"},
         false,
         false},
        {"microphone already running",
         kCamA,
         false,
         kMicA,
         true,
         "none",
         true,
         {"camera.setUp", "microphone.setUp", "camera.setUp", "camera.activateCamera",
          "recording.ensureAudioOutput"},
         false,
         true},
        {"nothing selected",
         Device::none,
         false,
         Device::none,
         false,
         "cam-a",
         true,
         {"camera.setUp", "microphone.setUp"},
         false,
         false},
    };
    world.make();
    for (const auto& c : cases) {
        world.camera->state().selectedDevice.set(c.camera);
        world.camera->state().isRunning.set(c.cameraRunning);
        world.microphone->state().selectedDevice.set(c.microphone);
        world.microphone->state().isRunning.set(c.microphoneRunning);
        world.microphone->activationStarts = c.microphoneStarts;
        // The defaults are shared by all rows, so a row without a preferred camera must remove
        // what an earlier one stored.
        if (c.preferredCamera) {
            world.defaults->set("preferredCameraID", *c.preferredCamera);
        } else {
            world.defaults->remove("preferredCameraID");
        }
        // Seeded true, so each row that expects false shows that the set-up itself wrote the flag.
        world.model->cameraRequested.set(true);
        world.log.clear();
        world.recording->audioOutputRequests.clear();
        const auto startedAt = world.clock.continuousNow();
        world.start(world.model->setup());
        world.advance(1s);
        EXPECT_EQ(controllerCalls(), c.calls) << c.name;
        EXPECT_EQ(world.model->cameraRequested.get(), c.requested) << c.name;
        // Whether a request was due is already settled by the call list; only its time is checked
        // here. With both devices running it comes at 0 ms, after the set-up's own wait at 100 ms.
        if (!world.recording->audioOutputRequests.empty()) {
            EXPECT_EQ(world.recording->audioOutputRequests[0] - startedAt, c.outputAfterTenth ? 100ms : 0ms)
                << c.name;
        }
    }
}

TEST_F(DevicesTest, SetupDuringATakeOnlyShowsTheWidgetAndResumesThePreview) {
    world.make();
    world.camera->state().selectedDevice.set(kCamA);
    world.setSession(SessionState::recording(7));
    // Starts fully transparent, so the opacity of 1.0 checked below can only come from the set-up.
    world.widget->setWindowOpacity(0.0);
    int previews = 0;
    auto token = world.center.addObserver("resumeCameraPreview", [&](const Notification&) { ++previews; });
    world.log.clear();
    // Creation may have warmed up already, so the count is compared with its value at this point.
    const int prewarmsBefore = world.prewarms;

    world.run(world.model->setup());

    EXPECT_EQ(previews, 1);
    EXPECT_DOUBLE_EQ(world.widget->windowOpacity(), 1.0);
    EXPECT_TRUE(world.widget->isVisible());
    EXPECT_TRUE(controllerCalls().empty());
    EXPECT_EQ(world.prewarms, prewarmsBefore);
}

TEST_F(DevicesTest, ASignedOutUserGetsTheWindowAndTheWarmUpButNoDeviceSession) {
    // Has to replace the sign-in before make(), since the model looks at it when it is created.
    world.signIn = std::make_shared<FakeSignIn>(false);
    world.make();
    int previews = 0;
    auto token = world.center.addObserver("resumeCameraPreview", [&](const Notification&) { ++previews; });
    world.log.clear();
    // A model created while signed out has already deferred its set-up once, so both logs start
    // afresh before counting.
    logs.clear();
    const int prewarmsBefore = world.prewarms;

    world.run(world.model->setup());
    EXPECT_EQ(logs.count(kDeferredLine), 1u);
    EXPECT_EQ(previews, 1);
    EXPECT_EQ(world.prewarms, prewarmsBefore + 1);
    EXPECT_TRUE(controllerCalls().empty());

    // The second set-up defers again, which brings the line count to 2, while the warm-ups stay at
    // one more than before.
    world.screenCapturePermitted = false;
    world.run(world.model->setup());
    EXPECT_EQ(logs.count(kDeferredLine), 2u);
    EXPECT_EQ(world.prewarms, prewarmsBefore + 1) << "no warm-up without screen capture permission";
}

TEST_F(DevicesTest, SigningInRunsTheSetupEveryTimeAndSigningOutOnlyListensAgain) {
    world.signIn = std::make_shared<FakeSignIn>(false);
    world.make();
    EXPECT_FALSE(world.log.has("camera.setUp")) << "deferred at creation";

    world.signIn->isAuthenticated().set(true);
    world.settle();
    EXPECT_EQ(world.log.count("camera.setUp"), 1u);

    // Signing out must not start a set-up, so the count stays at 1; the next sign-in takes it to
    // 2.
    world.signIn->isAuthenticated().set(false);
    world.settle();
    EXPECT_EQ(world.log.count("camera.setUp"), 1u);

    world.signIn->isAuthenticated().set(true);
    world.settle();
    EXPECT_EQ(world.log.count("camera.setUp"), 2u) << "the observation was registered again";

    world.model.reset();
    world.settle();
    // The value is still true from the last sign-in, so it goes through false first to make the
    // second line a real change.
    world.signIn->isAuthenticated().set(false);
    world.signIn->isAuthenticated().set(true);
    world.settle();
    EXPECT_EQ(world.log.count("camera.setUp"), 2u) << "a released model does nothing";
}

TEST_F(DevicesTest, CaptureExclusionsAreRefreshedOnlyWhileRecording) {
    world.make();
    for (const SessionState session :
         {SessionState::idle(), SessionState::preparing(), SessionState::recording(3)}) {
        world.setSession(session);
        world.log.clear();
        world.model->refreshCaptureExclusions();
        world.settle();
        // Comparing the two truth values checks both directions: the call is present for recording
        // and absent for idle and preparing.
        EXPECT_EQ(world.log.has("recording.refreshContentFilter"),
                  session.kind == SessionState::Kind::recording);
    }
}

TEST_F(DevicesTest, APausedTakeIsActiveAndBusyOnlyWhileAStopRestartOrRequestRuns) {
    world.make();
    struct Case {
        SessionState session;
        bool stopping, restarting, requesting;
        bool active, busy;
    };
    // Preparing counts as busy by itself, while a recording needs one of the flags. In the last
    // row a request alone makes an idle session both active and busy.
    const std::vector<Case> cases = {
        {SessionState::idle(), false, false, false, false, false},
        {SessionState::preparing(), false, false, false, true, true},
        {SessionState::recording(4), false, false, false, true, false},
        {SessionState::recording(4), true, false, false, true, true},
        {SessionState::recording(4), false, true, false, true, true},
        {SessionState::idle(), false, false, true, true, true},
    };
    // Stays set for all rows, so the plain recording row shows that a pause alone leaves the
    // session active without making it busy.
    world.model->isPaused.set(true);
    for (const auto& c : cases) {
        world.setSession(c.session);
        world.model->isStopping.set(c.stopping);
        world.model->isRestarting.set(c.restarting);
        world.model->isRequesting.set(c.requesting);
        EXPECT_EQ(world.model->isSessionActive(), c.active);
        EXPECT_EQ(world.model->isBusy(), c.busy);
    }
    world.model->isStopping.set(false);
    world.model->isRestarting.set(false);
    world.model->isRequesting.set(false);
    // Set on the recording state and read through the model, which shows where the model takes the
    // device from.
    world.recordingState->selectedMicrophoneDevice.set(kMicA);
    EXPECT_EQ(world.model->selectedMicrophoneDevice().name, "Microphone A");
}

} // namespace
} // namespace qv::test
