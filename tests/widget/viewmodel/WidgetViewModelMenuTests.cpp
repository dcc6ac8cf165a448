// The record actions' guards, the workspace refresh against the fake backend over loopback HTTP, the cancel
// question, and the alerts of a camera or microphone lost during a take.

// The API fixture first: it includes the async combinators, whose names Qt's keyword macros would clash with.
#include "core/api/ApiTestFixture.h"

#include "ViewModelWorld.h"

#include "core/api/APIService.h"
#include "core/foundation/Preferences.h"
#include "coreui/WindowID.h"
#include "local-backend/FakeBackend.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Runs the view model's menu actions from the guard at their start to the alert or pick at their
// end, with gates and scripted alert answers to hold or steer them midway. Shared state is the
// world's call log, in which the tests look up the order of steps, and the list of changes to
// isRequesting. The workspace tests add a backend reached over HTTP and a defaults file, both of
// which must be ready before the model is made, because creation already fetches. The lost
// microphone tests reuse this fixture with one parameter set per outcome.
class MenuTest : public ::testing::Test {
protected:
    ViewModelWorld world;
    LogCapture logs;

    /// Notes every change of `requesting` in requesting_.
    void watchRequesting() {
        // The token is kept in a member so that the observation lasts beyond this call. Must
        // follow world.make(), as it needs the model.
        requestingToken_ =
            world.model->isRequesting.observe([this](const bool& value) { requesting_.push_back(value); });
    }
    // Holds changes only, not the value at registration: it stays empty when an action returns
    // before setting the flag, and one full pass leaves true, false.
    std::vector<bool> requesting_;

private:
    // Declared last and therefore destroyed first, while the list that the observer writes to and
    // the model it watches still exist.
    ObserverToken requestingToken_;
};

// ---- record actions ----

TEST_F(MenuTest, ARecordActionDoesNothingDuringATakeOrWhileTheSelectionIsOpen) {
    world.make();
    watchRequesting();

    world.setSession(SessionState::recording(5));
    world.log.clear();
    // A take in progress stops the action at its first guard, before the requesting flag is
    // touched.
    world.run(world.model->recordDisplay());
    EXPECT_TRUE(requesting_.empty()) << "requesting never went true";
    EXPECT_TRUE(world.log.calls.empty());

    world.setSession(SessionState::idle());
    // The open selection is recognised by its window identifier, so a plain widget carrying that
    // identifier and shown is enough to stand for it.
    QWidget selection;
    setWindowIdentifier(&selection, WindowID::selectionOverlay);
    selection.show();
    world.run(world.model->recordWindow());
    // This guard comes later than the one for a running take: the flag goes up and down again, yet
    // neither set-up nor pick is reached.
    EXPECT_THAT(requesting_, ElementsAre(true, false));
    EXPECT_TRUE(world.log.calls.empty()) << "no set-up, no pick";
    EXPECT_DOUBLE_EQ(world.widget->windowOpacity(), 1.0) << "the widget was not hidden";
}

TEST_F(MenuTest, EachRecordActionSetsUpAndPicksItsKindAndAPickCancelledReachesTheCaller) {
    struct Case {
        // A pointer to a member function lets one loop body cover the three actions.
        Task<void> (WidgetViewModel::*action)();
        const char* pick;
    };
    const std::vector<Case> cases = {{&WidgetViewModel::recordDisplay, "picker.selectTarget display"},
                                     {&WidgetViewModel::recordWindow, "picker.selectTarget window"},
                                     {&WidgetViewModel::recordArea, "picker.selectTarget region"}};
    world.make();
    for (const auto& c : cases) {
        world.log.clear();
        // The outer parentheses are needed because a call binds more tightly than the .* operator.
        auto action = world.start(((*world.model).*c.action)());
        world.settle();
        ASSERT_TRUE(action.isDone());
        // The world's picker ends in a cancellation here, and get() rethrows it. The flag must
        // have been reset all the same, or the next record action would be refused.
        EXPECT_THROW(action.get(), CancellationError) << c.pick;
        EXPECT_FALSE(world.model->isRequesting.get());
        EXPECT_TRUE(world.log.has(c.pick)) << c.pick;
        const auto setUp = std::find(world.log.calls.begin(), world.log.calls.end(), "camera.setUp");
        const auto pick = std::find(world.log.calls.begin(), world.log.calls.end(), std::string(c.pick));
        // If the set-up call were missing, its iterator would be the end of the log and this
        // comparison would fail too, so presence and order are checked together.
        EXPECT_LT(setUp, pick) << "set-up runs before the pick";
    }
}

TEST_F(MenuTest, ARecordActionWithTheWidgetWindowClosedOpensItAnewAndShowsItBeforeThePick) {
    // A take started by a shortcut or the status menu while the widget window is closed (after the last
    // take, or while the settings window is open) shows its controls in that window: the window comes back.
    struct Case {
        bool windowOpen;
        bool reopened;
    };
    for (const auto& c : std::vector<Case>{{true, false}, {false, true}}) {
        SCOPED_TRACE(c.windowOpen ? "window open" : "window closed");
        // A world of its own for each case hides the fixture's, so that the window of one case
        // cannot be found by the other.
        ViewModelWorld world;
        world.make(c.windowOpen);
        // Kept only to compare addresses: an open window must be the same object afterwards, a
        // closed one must have been replaced.
        QWidget* const before = world.widget.get();
        world.log.clear();
        auto action = world.start(world.model->recordDisplay());
        world.settle();
        ASSERT_TRUE(action.isDone());
        EXPECT_THROW(action.get(), CancellationError);
        EXPECT_EQ(world.log.has("widget window reopened"), c.reopened);
        // Looked up by identifier among the windows rather than through the world, so that it
        // finds whichever window is there after the action.
        QWidget* const window = findWindow(WindowID::main);
        ASSERT_NE(window, nullptr) << "no widget window for the take's controls";
        EXPECT_EQ(window == before, c.windowOpen);
        EXPECT_TRUE(window->isVisible());
        EXPECT_DOUBLE_EQ(window->windowOpacity(), 1.0);
        const auto pick = std::find(world.log.calls.begin(), world.log.calls.end(),
                                    std::string("picker.selectTarget display"));
        const auto reopen =
            std::find(world.log.calls.begin(), world.log.calls.end(), std::string("widget window reopened"));
        // Needed before the comparison below: with a missing pick, any reopening would count as
        // earlier than the end of the log and pass.
        ASSERT_NE(pick, world.log.calls.end());
        if (c.reopened) {
            EXPECT_LT(reopen, pick) << "the window comes back before the take begins";
        }
    }
}

TEST_F(MenuTest, ASecondRecordActionReturnsAtOnceWhileTheFirstIsPicking) {
    Gate pick;
    // The closed gate holds the first action inside its pick, so that the second one meets it with
    // isRequesting still true.
    pick.close();
    world.picker->gate = &pick;
    world.make();
    world.widget->setWindowOpacity(1.0);
    auto first = world.start(world.model->recordArea());
    world.settle();
    ASSERT_EQ(pick.waiting(), 1u);
    EXPECT_TRUE(world.model->isRequesting.get());
    EXPECT_DOUBLE_EQ(world.widget->windowOpacity(), 1.0) << "hidden for the pick, shown again by the set-up";

    auto second = world.start(world.model->recordDisplay());
    world.settle();
    EXPECT_TRUE(second.isDone());
    // The second action ends normally; the cancellation belongs to the first alone, which receives
    // it once the gate opens.
    EXPECT_NO_THROW(second.get());
    // Only the first action's region pick is logged, so the second one returned before reaching
    // the picker.
    EXPECT_EQ(world.log.startingWith("picker.selectTarget").size(), 1u);

    pick.open();
    world.settle();
    EXPECT_THROW(first.get(), CancellationError);
    EXPECT_FALSE(world.model->isRequesting.get());
}

TEST_F(MenuTest, ARecordActionWhoseCameraTheSetUpCannotStartIsExplainedAndPicksNothing) {
    world.make();
    world.camera->state().selectedDevice.assign(Device{"cam-1", "Desk Camera"});
    // The gate below holds the activation, which lets the test change the camera's state at the
    // moment a failing controller would.
    world.camera->activationStarts = false;
    Gate answered;
    answered.close();
    world.camera->activationGate = &answered;
    watchRequesting();
    // The answer is scripted in advance, because the action waits for its alert to be answered
    // before it can finish.
    world.alerts.script("OK");
    world.log.clear();
    auto action = world.start(world.model->recordDisplay());
    world.settle();
    ASSERT_EQ(answered.waiting(), 1u) << "the set-up tries the camera";
    // Its controller gives up on a camera it cannot start: it deselects it and says why.
    world.camera->state().selectedDevice.assign(Device::none);
    world.camera->state().error.set(CameraError::setupFailed(CameraNoun::setupFailedMessage));
    answered.open();
    world.settle();
    ASSERT_TRUE(action.isDone());
    // Must not throw: a camera that cannot start is explained in an alert, not passed on to the
    // caller as an error.
    action.get();
    EXPECT_FALSE(world.log.has("picker.selectTarget display"));
    EXPECT_FALSE(world.log.has("recording.runPreflightChecks"));
    // An alert is written as title, message and buttons with bars between them, so one string
    // checks all three.
    EXPECT_THAT(
        world.alertTexts(),
        ElementsAre("Camera Setup Failed|Camera setup failed, check it's plugged in and available|OK"));
    EXPECT_EQ(world.recordingState->sessionState(), SessionState::idle());
    EXPECT_THAT(requesting_, ElementsAre(true, false));
}

// ---- workspaces ----

class WorkspaceTest : public ::testing::Test {
protected:
    using Route = FakeBackend::Route;

    // Members are built in the order they are declared: the backend has to come before the API
    // fixture that takes its endpoint, and both before the world that SetUp connects to them.
    FakeBackend backend_;
    ApiWorld api_{backend_.apiEndpoint()};
    // Gives each test a defaults file of its own, so that no saved workspace passes from one test
    // to the next.
    TempDir folder_{"qv-workspace"};
    ViewModelWorld world;
    LogCapture logs;

    // These two carry the same fields as the rows given to the backend in SetUp, so they serve as
    // the expected values after a fetch.
    const Workspace a_{"ws-a", "Alpha", "alpha", "First"};
    const Workspace b_{"ws-b", "Beta", "beta", "Second"};

    // The order matters: the backend must be serving, with a token stored and its list filled, and
    // defaults and API must be in the world before make(), which starts the first fetch.
    void SetUp() override {
        waitUntilServing(backend_);
        APIService::storeToken(backend_.issueSessionToken("user-1", "ann@example.com"));
        backend_.setWorkspaces(
            {{a_.id, a_.name, a_.safename, a_.description}, {b_.id, b_.name, b_.safename, b_.description}});
        world.defaults = UserDefaults::atPath(folder_ / "build.tarsel.quorvia.dev.json");
        world.api = api_.releaseService();
        world.make();
        // The reply travels over a real loopback connection, so the test pumps until the result
        // shows instead of moving the world's clock.
        ASSERT_TRUE(pump([&] { return world.model->lastWorkspaceCheck.get().has_value(); }))
            << "the fetch at creation";
        // The fetch at creation is the baseline: the request counts in the tests below include
        // this first one.
        ASSERT_EQ(backend_.requestCount(Route::Workspaces), 1u);
    }

    bool pump(const std::function<bool()>& done) { return world.pumpUntil(done); }

    // Returns when the call has finished, whether or not it sent a request; a call that comes too
    // early simply ends. Any error the task threw would come out of get().
    void fetch() {
        auto handle = world.start(world.model->fetchWorkspace());
        ASSERT_TRUE(pump([&] { return handle.isDone(); }));
        handle.get();
    }

    std::optional<Workspace> saved() {
        // Read back from the file, as the next launch would.
        return savedWorkspace<Workspace>(*UserDefaults::atPath(folder_ / "build.tarsel.quorvia.dev.json"));
    }
};

TEST_F(WorkspaceTest, TheSavedWorkspaceFollowsTheFetchedList) {
    struct Case {
        const char* name;
        std::vector<BackendWorkspace> list;
        std::optional<Workspace> saved;
        std::optional<Workspace> expected;
    };
    // Has the id of the listed Beta but different fields, so the test can tell a saved copy that
    // was refreshed from one that was left alone.
    const Workspace staleB{"ws-b", "Old Beta", "old", "Stale"};
    const Workspace c{"ws-c", "Gamma", "gamma", "Gone"};
    const std::vector<BackendWorkspace> ab = {{"ws-a", "Alpha", "alpha", "First"},
                                              {"ws-b", "Beta", "beta", "Second"}};
    // A saved workspace is kept by id and takes over the server's fields. If its id is not listed,
    // or nothing was saved, the first in the list is stored. An empty list clears the saved one.
    const std::vector<Case> cases = {
        {"saved B, stale", ab, staleB, b_},
        {"saved C, not listed", ab, c, a_},
        {"nothing saved", ab, std::nullopt, a_},
        {"empty list", {}, b_, std::nullopt},
    };
    for (const auto& c : cases) {
        backend_.setWorkspaces(c.list);
        if (c.saved) {
            saveWorkspace(*c.saved, *world.defaults);
        } else {
            clearSavedWorkspace(*world.defaults);
        }
        // A fetch within a minute of the last would send nothing, so each row first lets the full
        // minute pass.
        world.advance(60s);
        fetch();
        const auto stored = saved();
        // Stops here on a mismatch, so that the expected value is not read below when there is
        // none.
        ASSERT_EQ(stored.has_value(), c.expected.has_value()) << c.name;
        if (stored) {
            EXPECT_EQ(stored->id, c.expected->id) << c.name;
            EXPECT_EQ(stored->name, c.expected->name) << c.name << ": the server's fields are written back";
            EXPECT_EQ(stored->description, c.expected->description) << c.name;
        }
        EXPECT_EQ(world.model->workspaceMenuItems.get().size(), c.list.size()) << c.name;
    }
    // The fetch at creation plus one for each of the four rows makes 5, so no row was skipped by
    // the one-minute limit.
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 1u + cases.size());
}

TEST_F(WorkspaceTest, RefreshesAreAMinuteApartAndAFailureIsRetriedAtTheNextCall) {
    // 59 s is too early and one more second is enough, so the limit lets a fetch through at
    // exactly 60 s.
    world.advance(59s);
    fetch();
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 1u) << "59 s after the last fetch";
    world.advance(1s);
    fetch();
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 2u);
    // Remembered so that the failure below can be shown to leave the time of the last check
    // unchanged.
    const auto lastGood = world.model->lastWorkspaceCheck.get();

    world.advance(60s);
    backend_.script(Route::Workspaces, Reply::json(500, {{"message", "down"}}));
    fetch();
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 3u);
    EXPECT_TRUE(logs.containsSubstring("[WidgetViewModel] fetchWorkspace ")) << logs.dump();
    EXPECT_EQ(world.model->lastWorkspaceCheck.get(), lastGood);
    EXPECT_EQ(world.model->workspaceMenuItems.get().size(), 2u) << "the menu keeps the previous list";
    // No time has passed since the failure, but the last check still dates from the earlier
    // success 60 s before, so this call is due at once.
    fetch();
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 4u) << "retried at once";

    // A wall clock set back an hour does not hold refreshes off for that hour.
    world.clock.setWallTime(world.clock.wallNow() - std::chrono::hours(1));
    // By the wall clock the last check now lies in the future, so the time since then is negative.
    // That must count as due; read as less than a minute, it would block fetches until the clock
    // caught up.
    fetch();
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 5u);
}

// ---- the cancel question ----

TEST_F(MenuTest, TheCancelQuestionGoesOnTheWidgetWindowFirstAndYesCancels) {
    world.make();
    QWidget other;
    // Finds its window through a function at the time of asking; here it returns the other widget,
    // to tell the two possible parents apart.
    FoundWidgetWindow asking([&] { return &other; });
    world.alerts.script("Yes, cancel");
    EXPECT_TRUE(world.run(world.model->confirmCancel(&asking)));
    world.alerts.script("No, continue recording");
    // Without a window to ask on, the widget window still serves as the parent; the answer to
    // continue comes back as false.
    EXPECT_FALSE(world.run(world.model->showCancelAlert(nullptr)));
    ASSERT_EQ(world.alerts.shown().size(), 2u);
    EXPECT_EQ(world.alerts.shown()[0].sheetParent, world.widget.get())
        << "the widget window, not the one given";
    EXPECT_EQ(world.alertTexts()[0], "Cancel Requested|Are you sure you want to cancel this recording?|Yes, "
                                     "cancel,No, continue recording");
    EXPECT_EQ(world.alerts.shown()[0].alert.style, Alert::Style::critical);

    // With the widget window gone, the choice of parent moves on: first the window given by the
    // caller, then none at all.
    world.widget.reset();
    world.alerts.script("Yes, cancel");
    EXPECT_TRUE(world.run(world.model->showCancelAlert(&asking)));
    EXPECT_EQ(world.alerts.shown().back().sheetParent, &other);
    world.alerts.script("Yes, cancel");
    world.run(world.model->showCancelAlert(nullptr));
    EXPECT_EQ(world.alerts.shown().back().sheetParent, nullptr) << "application-modal";
}

// ---- lost devices ----

TEST_F(MenuTest, ALostCameraStopsTheTakeThenBumpsThenSaysWhy) {
    world.make();
    world.setSession(SessionState::recording(42));
    world.log.clear();
    world.alerts.script("OK");
    // Started and left to the clock, since the handling goes through several steps: stop the take,
    // play the sound, show the alert.
    world.start(world.model->handleCameraDisconnected("FaceTime HD"));
    world.advance(1s);

    const auto stop = std::find(world.log.calls.begin(), world.log.calls.end(), "recording.stopRecording");
    const auto sound = std::find(world.log.calls.begin(), world.log.calls.end(), "sound bump.wav");
    const auto alert =
        std::find(world.log.calls.begin(), world.log.calls.end(), "alert Camera Disconnected modal");
    // Together with the two comparisons below, this proves all three entries exist: a missing stop
    // or sound would be the end of the log, which is not less than the alert.
    ASSERT_NE(alert, world.log.calls.end());
    EXPECT_LT(stop, sound);
    EXPECT_LT(sound, alert);
    EXPECT_EQ(
        world.alertTexts().back(),
        "Camera Disconnected|FaceTime HD was disconnected, so the recording was stopped rather than carrying "
        "on without it.\n\nEverything recorded up to that point has been saved. Reconnect the camera and "
        "start a new recording to continue.|OK");
    EXPECT_TRUE(logs.contains(
        LogLevel::error, "WidgetViewModel",
        "[WidgetViewModel] Camera 'FaceTime HD' disconnected mid-recording — stopping the take"));
}

// One way a lost microphone can end: what the world does meanwhile, which button is pressed, and
// the text and calls expected from it.
struct MicrophoneCase {
    const char* name;
    std::optional<Clock::Duration> fallbackAfter; // when another microphone runs
    bool reconnects;
    const char* answer;
    const char* text;
    const char* buttons;
    std::vector<std::string> afterAnswer; // recording calls after the alert
};

// MenuTest is already a GoogleTest fixture, so only the parameter interface is added, which
// supplies GetParam().
class LostMicrophoneTest : public MenuTest, public ::testing::WithParamInterface<MicrophoneCase> {};

TEST_P(LostMicrophoneTest, TheTakePausesAndTheUserChoosesHowToGoOn) {
    const auto& c = GetParam();
    world.make();
    world.setSession(SessionState::recording(30));
    // Puts the controller in the state after the loss, with nothing selected or running, so that a
    // fallback can only come from the change made further down.
    world.microphone->state().selectedDevice.set(Device::none);
    world.microphone->state().isRunning.set(false);
    world.recording->reconnects = c.reconnects;
    world.log.clear();

    auto handling = world.start(world.model->handleMicrophoneDisconnected("USB Mic"));
    // The take must be paused at once, before any waiting for another microphone begins.
    world.settle();
    EXPECT_TRUE(world.log.has("recording.pauseRecording"));
    EXPECT_TRUE(world.model->isPaused.get());
    // The handling is still waiting for a replacement at this point. One that appears in time is
    // named in the alert; one that appears after the wait has ended changes nothing.
    if (c.fallbackAfter) {
        world.advance(*c.fallbackAfter);
        world.microphone->state().selectedDevice.set(Device{"mic-b", "Desk Mic"});
        world.microphone->state().isRunning.set(true);
    }
    // Covers the longest wait: without a fallback the alert must be open after 3 s.
    world.advance(3s);
    // Checked before answering, because exactly one alert has to be open for the answer below to
    // reach the right one.
    ASSERT_EQ(world.alerts.openCount(), 1u) << c.name;
    EXPECT_EQ(world.alertTexts().back(), std::string("Microphone Disconnected|") + c.text + "|" + c.buttons);
    EXPECT_EQ(world.alerts.shown().back().sheetParent, world.widget.get());
    EXPECT_TRUE(world.log.has("sound bump.wav"));

    world.log.clear();
    ASSERT_TRUE(world.alerts.answer(c.answer));
    world.advance(1s);
    EXPECT_TRUE(handling.isDone());
    std::vector<std::string> calls;
    // Keeps only the calls that show how the take went on, so that other recording calls do not
    // disturb the comparison.
    for (const auto& call : world.log.startingWith("recording.")) {
        if (call == "recording.reconnectAudio" || call == "recording.resumeRecording" ||
            call == "recording.stopRecording") {
            calls.push_back(call);
        }
    }
    EXPECT_EQ(calls, c.afterAnswer) << c.name;
    // The message must appear in the row whose reconnect fails and be absent from the others,
    // including those that never try to reconnect.
    EXPECT_EQ(logs.contains("[WidgetViewModel] Failed to reconnect audio after mic switch"), !c.reconnects)
        << c.name;
}

// The times lie on both sides of the 3 s wait: a microphone at 2950 ms is still offered, one at
// 3100 ms comes too late and the text says none is available. Resuming with a fallback reconnects
// the audio first, and if that fails the take is stopped instead. Continuing without audio resumes
// with no reconnect.
INSTANTIATE_TEST_SUITE_P(
    Answers, LostMicrophoneTest,
    ::testing::Values(
        MicrophoneCase{
            "fallback, resume",
            1500ms,
            true,
            "Resume Recording",
            "USB Mic was disconnected. We've switched to Desk Mic. Would you like to resume recording?",
            "Resume Recording,Stop Recording",
            {"recording.reconnectAudio", "recording.resumeRecording"}},
        MicrophoneCase{
            "fallback, reconnect fails",
            2950ms,
            false,
            "Resume Recording",
            "USB Mic was disconnected. We've switched to Desk Mic. Would you like to resume recording?",
            "Resume Recording,Stop Recording",
            {"recording.reconnectAudio", "recording.stopRecording"}},
        MicrophoneCase{"no fallback, continue",
                       std::nullopt,
                       true,
                       "Continue Without Audio",
                       "USB Mic was disconnected and no other microphone is available.",
                       "Continue Without Audio,Stop Recording",
                       {"recording.resumeRecording"}},
        MicrophoneCase{"no fallback, stop",
                       std::nullopt,
                       true,
                       "Stop Recording",
                       "USB Mic was disconnected and no other microphone is available.",
                       "Continue Without Audio,Stop Recording",
                       {"recording.stopRecording"}},
        MicrophoneCase{"fallback too late",
                       3100ms,
                       true,
                       "Stop Recording",
                       "USB Mic was disconnected and no other microphone is available.",
                       "Continue Without Audio,Stop Recording",
                       {"recording.stopRecording"}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, and they must
        // differ from each other. "fallback, resume" becomes "fallback__resume", as comma and
        // space are each replaced.
        std::string name = info.param.name;
        // The cast is needed because std::isalnum is undefined for a negative char value.
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
            '_');
        return name;
    });

} // namespace
} // namespace qv::test
