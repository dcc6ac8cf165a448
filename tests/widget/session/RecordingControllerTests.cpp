/*
 * Runs a recording controller against test doubles and checks how its takes start, stop, get
 * cancelled and fail. A test spawns a controller task, moves a manual clock, pumps the executor
 * until the task is done, and then reads what the doubles recorded: menu states, writers, alerts,
 * opened pages. Results are fetched after isDone() has been asserted, so a task that hangs fails
 * the test at that point. The fixtures derived from the base one differ in what they wire into the
 * controller's dependencies, or merely give a group of tests its own suite name.
 */
#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/foundation/Preferences.h"
#include "core/foundation/UserInfoProvider.h"
#include "core/model/BackendRecords.h"
#include "core/model/ProjectState.h"
#include "core/recording/MasterClock.h"
#include "platform/base/Error.h"
#include "support/StrandChecks.h"
#include "support/doubles/FakeNetworkPathMonitor.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/session/RecordingControllerTestSupport.h"

#include <gmock/gmock.h>

#include <fstream>

namespace qv::session_test {
namespace {

using ::testing::ElementsAre;

class RecordingControllerTest : public SessionWorld {
protected:
    // Packs its arguments into one failure and hands back the controller's task, so a test can run
    // it to its end or spawn it beside a stop. With take left null the failure names no session;
    // passing an older take's state makes it a late report.
    Task<void> fail(RecordingFailType type, std::optional<std::string> message,
                    std::shared_ptr<RecordingManagerState> take = nullptr, bool permissionLost = false) {
        RecordingFailure failure;
        failure.type = type;
        failure.message = std::move(message);
        failure.session = std::move(take);
        failure.screenPermissionLost = permissionLost;
        return controller->handleFailure(std::move(failure));
    }
};

TEST_F(RecordingControllerTest, AScreenTakeGoesLiveAtTheEndOfTheCountInAndItsStopOpensTheShareLink) {
    // The count-in is three seconds here. At 2900 ms the start must still be pending and nothing
    // shown as recording; the last 100 ms complete it.
    auto start = startTake();
    advance(std::chrono::milliseconds(2900));
    EXPECT_FALSE(start.isDone());
    EXPECT_FALSE(controller->isRecordingNow());
    EXPECT_NE(state->state.kind, SessionState::Kind::recording);
    advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(pumpUntil([&] { return start.isDone(); }));
    start.get();

    EXPECT_TRUE(controller->isRecordingNow());
    // The number is the take's length in seconds, so a take that has just gone live stands at 0.
    EXPECT_EQ(state->state, SessionState::recording(0));
    EXPECT_TRUE(state->pipelineActive);
    EXPECT_THAT(menuStates, ElementsAre("true"));
    // The updater is paused for as long as the take runs; the stop further down has to release it
    // again.
    EXPECT_TRUE(updater->paused);
    EXPECT_THAT(selection->dismissals, ElementsAre(false));
    EXPECT_EQ(power.held().size(), 2u); // the display-sleep assertion and the activity
    ASSERT_TRUE(sink->snapshot && sink->snapshot->isRecording && sink->snapshot->screenRecorder);
    auto writers = madeWriters();
    ASSERT_EQ(writers.size(), 1u);
    // The writer's session must begin at the very moment the master clock was anchored, or its
    // samples would be offset from the take's time. The clock is read on the strand because
    // masterClock() stops a debug build when called from elsewhere.
    EXPECT_EQ(writers[0]->sessionStartTime(),
              onStrand([&] { return controller->masterClock()->startTime(); }));
    EXPECT_EQ(screen->compositedWaits, 1);
    EXPECT_TRUE(logs.contains("[RecordingController] All first frames received — anchoring masterClock"));

    deliverScreenFrame();
    EXPECT_EQ(writers[0]->appendedSamples().size(), 1u);
    // The id holds a slash and a question mark on purpose. Unescaped they would split the path or
    // begin the query; escaped, ab/c?d becomes ab%2Fc%3Fd in both the opened page and the copied
    // link.
    controller->projectState()->setShareId("ab/c?d");
    // Writing the state directly makes the take 20 seconds long without recording for that time.
    // The page then carries duration_ms=20000, and a take this long skips the pause that shorter
    // ones make before their page opens.
    state->state = SessionState::recording(20);
    EXPECT_TRUE(stopTake());
    settle();

    expectNothingLeft();
    EXPECT_EQ(screen->stopCalls, 1);
    // One "true" and one "false" over the whole take: the menu is told once at going live and once
    // at the stop, with no repeats between.
    EXPECT_THAT(menuStates, ElementsAre("true", "false"));
    EXPECT_FALSE(updater->paused);
    EXPECT_THAT(feedback->opened,
                ElementsAre("https://quorvia.test/new-upload/ab%2Fc%3Fd?status=up&duration_ms=20000"));
    EXPECT_THAT(feedback->clipboard, ElementsAre("https://quorvia.test/share/ab%2Fc%3Fd"));
    ASSERT_EQ(feedback->notifications.size(), 1u);
    EXPECT_EQ(feedback->notifications[0].title, "Your ツQuorvia is ready to share 🚀");
    EXPECT_EQ(feedback->notifications[0].body, "Link copied to your Clipboard!");
    EXPECT_THAT(feedback->sounds, ElementsAre("end.mp3"));
    EXPECT_EQ(writers[0]->finishWritingCalls(), 1);
}

// A stop ends the take in the sink at its moment. The pictures' recorders finish at once, the sound's only
// once the microphone's sound up to that moment has arrived (a microphone that delivers in blocks hands the
// last one over later): as soon as the sink says so, without waiting for the stop's next look.
TEST_F(RecordingControllerTest, AStopFinishesThePicturesAtOnceAndTheSoundAsSoonAsTheMicrophoneCaughtUp) {
    // Has to be set before the start, which reads it to decide on the second recorder; that is why
    // two writers are expected below.
    defaults->set("systemSound", DefaultsValue(true));
    auto start = startTake();
    ASSERT_TRUE(sink->callbacks.firstSystemAudioFrame);
    // The test reports the first system sound itself. The assertion before it shows that the start
    // has installed its callback by the time startTake() returns.
    sink->callbacks.firstSystemAudioFrame();
    advance(std::chrono::seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return start.isDone(); }));
    start.get();
    deliverScreenFrame();
    deliverSystemSound();
    const auto writers = madeWriters();
    ASSERT_EQ(writers.size(), 2u);
    const auto& screenWriter = writers[0];
    const auto& soundWriter = writers[1];
    // Holds the sink back as if a microphone block were still on its way, so the stop has
    // something to wait for.
    sink->micCaughtUp = false;
    // Taken before the stop is spawned, which makes it the lower bound for the end the sink is
    // given.
    const MediaTime stoppedAt = MasterClock::hostTimeNow(clock);
    state->state = SessionState::recording(20);
    // Spawned rather than run to its end, because the test has to look at it while it is still
    // waiting for the microphone.
    auto stop = spawn(executor, controller->stopRecording());
    advance(std::chrono::seconds(2));
    EXPECT_FALSE(stop.isDone());
    EXPECT_EQ(sink->pictureCloses, 1);
    EXPECT_EQ(screenWriter->finishWritingCalls(), 1);
    EXPECT_EQ(soundWriter->finishWritingCalls(), 0);
    ASSERT_EQ(sink->takeEnds.size(), 1u);
    EXPECT_GE(sink->takeEnds[0], stoppedAt);
    // The clock moved two seconds while the stop was pending, so an end within that span is
    // accepted. One beyond it could not have come from the stop's own time.
    EXPECT_LE(sink->takeEnds[0], stoppedAt + MediaTime::make(2, 1));

    sink->catchUp();
    settle();
    EXPECT_EQ(soundWriter->finishWritingCalls(), 1);
    ASSERT_TRUE(advanceUntil([&] { return stop.isDone(); }));
    EXPECT_TRUE(stop.get());
    // The screen writer was finished in the first pass and must not be finished again when the
    // sound follows; the sink likewise keeps its single end.
    EXPECT_EQ(screenWriter->finishWritingCalls(), 1);
    EXPECT_EQ(sink->takeEnds.size(), 1u);
}

// The controller may go as soon as its stop answers: what the completion left to do still happens, and
// nothing of it comes back to the freed controller.
TEST_F(RecordingControllerTest, TheShareLinkIsCopiedWhenTheControllerGoesRightAfterItsStop) {
    startLiveTake();
    controller->projectState()->setShareId("abc");
    state->state = SessionState::recording(20); // long enough for the completion to skip its pause
    auto stop = spawn(executor, controller->stopRecording());
    // One job at a time, so the controller goes before anything queued behind the stop's answer runs.
    for (int idle = 0; !stop.isDone() && idle < 60;) {
        // Running a job restarts the loop, so the stop is looked at again after every single job.
        // Draining the queue in one go could run the completion's work while the controller still
        // exists, and the test would prove nothing.
        if (executor.runOne()) {
            continue;
        }
        ASSERT_TRUE(drainBlockingPool());
        // Time moves only once neither the queue nor the blocking pool has work left. Sixty idle
        // steps of 500 ms bound the loop at 30 seconds of manual time, so a stuck stop ends in a
        // failed assertion rather than an endless loop.
        if (executor.pending() == 0) {
            clock.advance(std::chrono::milliseconds(500));
            ++idle;
        }
    }
    ASSERT_TRUE(stop.isDone());
    EXPECT_TRUE(stop.get());
    // The weak pointer proves that the test held the last reference. If a queued job still owned
    // the controller, reset() would not free it and the rest would check the wrong situation.
    std::weak_ptr<RecordingController> released = controller;
    controller.reset();
    ASSERT_TRUE(released.expired());
    // The link is copied by work that runs here, after the controller is gone.
    settle();
    EXPECT_THAT(feedback->clipboard, ElementsAre("https://quorvia.test/share/abc"));
    ASSERT_EQ(feedback->notifications.size(), 1u);
    EXPECT_EQ(feedback->notifications[0].body, "Link copied to your Clipboard!");
}

// With the backend client wired, as the widget composes it.
class RecordingControllerSignInTest : public RecordingControllerTest {
protected:
    // Kept beside the controller's own reference because the test asks this same client whether a
    // sign-in is pending.
    std::shared_ptr<APIService> api;

    void wire(RecordingControllerDependencies& deps) override {
        APIService::Dependencies apiDependencies;
        apiDependencies.clock = &clock;
        apiDependencies.defaults = defaults.get();
        // Ordinary and blocking work share the test's one executor, so pumping it drives the
        // client's jobs as well as the controller's.
        apiDependencies.executor = &executor;
        apiDependencies.blockingExecutor = &executor;
        api = std::make_shared<APIService>(nullptr, apiDependencies);
        deps.apiService = api;
    }
    // The client was given pointers to the fixture's clock, defaults and executor, so the fixture
    // lets go of it here instead of keeping it to the end.
    void unwire() override { api.reset(); }
};

// Signed out, or with a session the backend refused, the stop opens the sign-in page as a sign-in of this
// app's own: the link the website sends back, with or without its state, is the answer to it.
TEST_F(RecordingControllerSignInTest, CompletionWithoutAShareIdOrASignedInUserOpensTheRightPage) {
    // The three cases walk the choice of page: no user at all, a user whose token is refused, and
    // a valid user. The first two lead to the sign-in page, the last to the uploads page.
    struct Case {
        std::optional<std::string> user;
        bool tokenValid;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, "https://quorvia.test/auth/authorize?status=up&client=mac&version="},
        {"user-1", false, "https://quorvia.test/auth/authorize?status=up&client=mac&version="},
        {"user-1", true, "quorvia://uploads"}, // no network monitor: offline
    };
    for (const auto& c : cases) {
        feedback->opened.clear();
        feedback->userId = c.user;
        feedback->tokenValid = c.tokenValid;
        startLiveTake();
        // Four seconds is under the 15-second mark, so this stop takes the path with the pause.
        state->state = SessionState::recording(4);
        auto stop = spawn(executor, controller->stopRecording());
        // Waits until the stop has played its sound and stopped the screen, so that the three
        // seconds are measured from there. At 2999 ms no page may be open; one millisecond later
        // it is.
        ASSERT_TRUE(pumpUntil([&] { return feedback->sounds.size() > 0 && screen->stopCalls > 0; }));
        advance(std::chrono::milliseconds(2999));
        EXPECT_TRUE(feedback->opened.empty()) << "a take under 15 s waits 3 s before the page";
        advance(std::chrono::milliseconds(1));
        ASSERT_TRUE(pumpUntil([&] { return stop.isDone(); }));
        EXPECT_TRUE(stop.get());
        ASSERT_EQ(feedback->opened.size(), 1u);
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means the address begins with the expected text. The version and the state after it are
        // left unpinned.
        EXPECT_EQ(feedback->opened[0].rfind(c.expected, 0), 0u) << feedback->opened[0];
        EXPECT_TRUE(feedback->notifications.empty());
        const bool signInPage = c.expected.find("/auth/authorize") != std::string::npos;
        EXPECT_EQ(api->signInPending(), signInPage) << feedback->opened[0];
        if (signInPage) {
            EXPECT_EQ(APIService::queryItemValue(feedback->opened[0], "state").size(), 64u);
            // Answering also ends the pending sign-in. The last case expects none, so one left
            // over from the case before would make it fail.
            EXPECT_TRUE(api->completePendingSignIn("")) << "a link without the state answers it";
        }
        // The next case waits for a sound to appear. The screen's stop count is not reset here, so
        // an old sound would let that wait pass before the new stop had done anything.
        feedback->sounds.clear();
    }
}

// Online and signed in, a take without a share link opens the saved workspace's page; its name is one path
// segment whatever it holds.
class RecordingControllerOnlineTest : public RecordingControllerTest {
protected:
    std::shared_ptr<FakeUserInfoProvider> users = std::make_shared<FakeUserInfoProvider>();
    // Must stay below users: members are initialised in the order they are declared, and this one
    // is built from it.
    ScopedUserInfoProvider signedIn{users};
    std::shared_ptr<NetworkMonitor> network;

    void wire(RecordingControllerDependencies& deps) override {
        // The monitor wants a shared pointer, but the executor belongs to the fixture. The empty
        // deleter keeps the last reference from destroying it.
        network = NetworkMonitor::create(std::make_unique<FakeNetworkPathMonitor>(),
                                         std::shared_ptr<Executor>(&executor, [](Executor*) {}));
        // Set by hand so that the stop takes its online branch; without a monitor the controller
        // counts as offline.
        network->isConnected().set(true);
        deps.networkMonitor = network;
    }
    void unwire() override { network.reset(); }
};

TEST_F(RecordingControllerOnlineTest, AStopWithoutAShareLinkOpensTheWorkspacePageWithItsNameEscaped) {
    users->setUserId("user-1");
    struct Case {
        std::optional<Workspace> saved;
        std::string expected;
    };
    // The first name holds three characters with a meaning in an address: a/b?c#d must arrive as
    // a%2Fb%3Fc%23d, one segment. With nothing saved, the stop falls back to the general
    // workspaces page.
    const Case cases[] = {
        {Workspace{"ws-1", "Odd", "a/b?c#d", ""},
         "https://quorvia.test/workspace/a%2Fb%3Fc%23d?status=delayed"},
        {std::nullopt, "https://quorvia.test/workspaces?status=delayed"},
    };
    for (const auto& c : cases) {
        if (c.saved) {
            saveWorkspace(*c.saved, *defaults);
        } else {
            // The defaults live across both cases, so the workspace saved by the first has to be
            // removed or the second would open its page again.
            clearSavedWorkspace(*defaults);
        }
        feedback->opened.clear();
        startLiveTake();
        state->state = SessionState::recording(20); // long enough for the completion to skip its pause
        EXPECT_TRUE(stopTake());
        settle();
        EXPECT_THAT(feedback->opened, ElementsAre(c.expected));
    }
}

// Two starts overlap: the second comes one second into the first one's count-in and replaces its
// session. Three more seconds end both counts, and the first must notice that it is no longer the
// current take, finish without throwing and give back what it held.
TEST_F(RecordingControllerTest, AStartSupersededDuringItsCountInStandsDownAndFinishesItsOwnRecorder) {
    auto first = startTake();
    advance(std::chrono::seconds(1));
    auto firstSession = session();
    auto second = startTake();
    ASSERT_NE(session(), firstSession);
    advance(std::chrono::seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return first.isDone() && second.isDone(); }));
    first.get();
    second.get();

    EXPECT_TRUE(controller->isRecordingNow());
    // A single "true" although two starts ran to their end: only the newer one announced itself as
    // live.
    EXPECT_THAT(menuStates, ElementsAre("true"));
    EXPECT_EQ(power.held().size(), 2u) << "the superseded start's assertion and activity are given back";
    auto writers = madeWriters();
    ASSERT_EQ(writers.size(), 2u);
    // Writers are listed in the order they were made, so index 1 belongs to the newer take, and it
    // is that one which shares the master clock's start.
    EXPECT_EQ(writers[1]->sessionStartTime(),
              onStrand([&] { return controller->masterClock()->startTime(); }));
    EXPECT_EQ(sink->snapshot->screenRecorder != nullptr, true);

    EXPECT_TRUE(stopTake());
    expectNothingLeft();
}

TEST_F(RecordingControllerTest, AStartSupersededAtTheCompositedFrameBarrierNeverAnchorsTheNewerTake) {
    // Makes the wait for a composited frame run its full quarter second and then report that none
    // came. This opens a gap between the end of the count-in and the anchoring of the clock, into
    // which the second start is placed.
    screen->compositedWaitsOut = true;
    screen->composited = false;
    auto first = startTake();
    advance(std::chrono::seconds(3)); // count-in over: the first take waits for a composited frame
    ASSERT_EQ(screen->compositedWaits, 1);
    auto second = startTake();
    // Ends the first take's wait. It resumes with a newer session in place, and anchoring now
    // would start the newer take's recorder while its count-in is still running.
    advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(pumpUntil([&] { return first.isDone(); }));
    first.get();
    EXPECT_TRUE(logs.contains("[RecordingController] Superseded during go-live — standing down"));
    EXPECT_FALSE(controller->isRecordingNow());
    auto writers = madeWriters();
    ASSERT_EQ(writers.size(), 2u);
    EXPECT_FALSE(writers[1]->sessionStartTime().has_value())
        << "the newer take's recorder is not started early";

    // The second take needs its three-second count-in and its own 250 ms wait, 3.25 seconds in
    // all, of which 250 ms have passed. Four seconds cover the rest.
    advance(std::chrono::seconds(4));
    ASSERT_TRUE(pumpUntil([&] { return second.isDone(); }));
    second.get();
    EXPECT_TRUE(controller->isRecordingNow());
    // Both takes ran out of their wait, the first before it found itself superseded, hence two
    // entries.
    EXPECT_EQ(
        logs.count("[RecordingController] No frame composited within 0.25 seconds of the count-in dismissal "
                   "— anchoring the clock without the barrier"),
        2u);
    EXPECT_TRUE(stopTake());
    expectNothingLeft();
}

TEST_F(RecordingControllerTest, ACancelWhileTheTakeIsShownRecordingUndoesTheShowing) {
    screen->compositedWaitsOut = true;
    screen->composited = false;
    auto start = startTake();
    advance(std::chrono::seconds(3)); // count-in over: shown recording, waiting for a composited frame
    ASSERT_EQ(screen->compositedWaits, 1);
    // The widget shows the take as recording before the clock is anchored. A cancel in this gap
    // therefore has a visible state to take back, besides the recorder and the capture.
    ASSERT_EQ(state->state, SessionState::recording(0));
    EXPECT_TRUE(run(controller->cancelRecording()));
    advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(pumpUntil([&] { return start.isDone(); }));
    start.get();

    EXPECT_TRUE(logs.contains("[RecordingController] Torn down during go-live — undoing"));
    EXPECT_EQ(state->state, SessionState::idle()) << "the widget still showed the cancelled take recording";
    EXPECT_FALSE(controller->isRecordingNow());
    // The menu is told later than the widget, once the take is really live, so a cancelled one
    // leaves no entry here, not even a "false".
    EXPECT_TRUE(menuStates.empty());
    EXPECT_FALSE(updater->paused);
    auto writers = madeWriters();
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_FALSE(writers[0]->sessionStartTime().has_value()) << "the cancelled take's clock never started";
    expectNothingLeft();
}

// The stop comes at one second. The clock then runs to four, past the moment the count-in would
// have ended, to show that the waiting start wakes up, returns without throwing and brings nothing
// to life. A take that was never live gets neither a page nor an end sound.
TEST_F(RecordingControllerTest, AStopDuringTheCountInReleasesTheStartAndTheTakeNeverGoesLive) {
    auto start = startTake();
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(stopTake());
    advance(std::chrono::seconds(3));
    ASSERT_TRUE(pumpUntil([&] { return start.isDone(); }));
    start.get();

    expectNothingLeft();
    EXPECT_TRUE(menuStates.empty());
    EXPECT_NE(state->state.kind, SessionState::Kind::recording);
    EXPECT_TRUE(feedback->opened.empty());
    EXPECT_TRUE(feedback->sounds.empty());
}

TEST_F(RecordingControllerTest, StartFailuresThrowAndLeaveNothingRunning) {
    // The capture target cannot be prepared.
    screen->prepareError = std::make_exception_ptr(Error("ScreenController", -1, "no such display"));
    auto refused =
        spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
    ASSERT_TRUE(pumpUntil([&] { return refused.isDone(); }));
    EXPECT_THROW(refused.get(), Error);
    // The refusal comes while the target is being prepared, before capture begins, so there is no
    // start to count.
    EXPECT_EQ(screen->startCalls, 0);
    expectNothingLeft();

    // No encoder: the recorder cannot start writing.
    screen->prepareError = nullptr;
    // Lets the target prepare this time, so the failure comes later, when the writer is made, with
    // more already set up to undo.
    encoderAvailable = false;
    auto failed = startTake();
    ASSERT_TRUE(pumpUntil([&] { return failed.isDone(); }));
    EXPECT_ANY_THROW(failed.get());
    expectNothingLeft();
    // The count runs over both failed starts, the earlier of which never got as far as starting
    // capture.
    EXPECT_EQ(screen->stopCalls, 2);
    EXPECT_FALSE(updater->paused);
}

TEST_F(RecordingControllerTest, AScreenThatNeverDeliversFailsTheStartAfterFifteenSeconds) {
    // The screen stays silent, so the start hangs on its first frame: a warning is logged after 12
    // seconds and the wait is given up after 15.
    screen->firstFrame = false;
    auto start = startTake();
    advance(std::chrono::seconds(12));
    EXPECT_TRUE(
        logs.contains("[RecordingController] First-frame warmup warning after 12s: waiting for screen"));
    // Waits for both, since the alert may follow the start's return. Unlike a refused target, this
    // failure is not thrown: get() returns normally and the user learns of it from the alert.
    ASSERT_TRUE(advanceUntil([&] { return start.isDone() && !feedback->alerts.empty(); }));
    start.get();

    EXPECT_TRUE(logs.contains("[RecordingController] First-frame wait timed out (15s): screen"));
    ASSERT_EQ(feedback->alerts.size(), 1u);
    EXPECT_EQ(feedback->alerts[0].messageText, "Oh no! Recording Stopped!");
    EXPECT_EQ(feedback->alerts[0].informativeText, "no data from screen");
    EXPECT_THAT(feedback->alerts[0].buttons, ElementsAre("OK", "Learn More"));
    EXPECT_EQ(state->state, SessionState::idle());
    EXPECT_EQ(selection->closes, 1);
    expectNothingLeft();
}

TEST_F(RecordingControllerTest, StopCancelAndFailureTogetherTearTheTakeDownOnce) {
    startLiveTake();
    deliverScreenFrame();
    // Taken before the stop so that the failure names the running take. It is then turned away
    // because a teardown is under way, and not because it belongs to another session.
    auto take = session();
    auto stop = spawn(executor, controller->stopRecording());
    auto failure = spawn(executor, fail(RecordingFailType::audio, "microphone gone", take));
    auto secondStop = spawn(executor, controller->stopRecording());
    ASSERT_TRUE(advanceUntil([&] { return stop.isDone() && failure.isDone() && secondStop.isDone(); }));

    // The first caller claims the teardown and gets true. The second stop gets false and the
    // failure returns without an alert, each leaving one log entry, so the screen is stopped and
    // the writer finished once.
    EXPECT_TRUE(stop.get());
    EXPECT_FALSE(secondStop.get());
    EXPECT_EQ(logs.count("[RecordingController] Stop: teardown already in progress, returning"), 1u);
    EXPECT_EQ(
        logs.count("[RecordingController] Failure received but teardown already in progress, returning"), 1u);
    EXPECT_TRUE(feedback->alerts.empty());
    EXPECT_EQ(screen->stopCalls, 1);
    EXPECT_EQ(madeWriters()[0]->finishWritingCalls(), 1);
    expectNothingLeft();
}

TEST_F(RecordingControllerTest, AFailureOfAnOlderTakeIsIgnoredAndTheNewerTakeKeepsRunning) {
    startLiveTake();
    // Holding the old state keeps its identity distinct from the newer take's, which is how the
    // late report is recognised as belonging to neither the running session nor its teardown.
    auto older = session();
    EXPECT_TRUE(stopTake());
    startLiveTake();
    run(fail(RecordingFailType::audio, "late report", older));

    EXPECT_TRUE(logs.contains("[RecordingController] Failure from a superseded session — ignoring (audio)"));
    EXPECT_TRUE(controller->isRecordingNow());
    EXPECT_TRUE(feedback->alerts.empty());
    EXPECT_TRUE(stopTake());
    expectNothingLeft();
}

TEST_F(RecordingControllerTest, TheFailureAlertNamesTheFailureAndOffersTheMatchingAction) {
    // The engine's own text: the window-closed case is known by how it begins.
    const std::string removed = CaptureEngineError::streamNotAvailable().description();
    // The cases are paired to show what decides the alert. The same text gives a quiet notice for
    // a window and a critical alert for a display. A microphone failure gets no help button even
    // though its text mentions the screen, and a lost permission has no message, so the type
    // supplies the text.
    struct Case {
        const char* name;
        bool window;
        std::optional<std::string> message;
        RecordingFailType type;
        bool permissionLost;
        std::string title;
        Alert::Style style;
        std::string text;
        std::vector<std::string> buttons;
        bool sound;
    };
    const std::vector<Case> cases = {
        {"window closed",
         true,
         removed,
         RecordingFailType::screen,
         false,
         "Recording stopped",
         Alert::Style::informational,
         "When recording a window, the recording automatically stops if the window is closed.",
         {"OK"},
         false},
        {"display stream removed",
         false,
         removed,
         RecordingFailType::screen,
         false,
         "Oh no! Recording Stopped!",
         Alert::Style::critical,
         removed,
         {"OK", "Learn More"},
         true},
        {"microphone failure naming the screen",
         false,
         "Lost SCREEN CAPTURE buffers",
         RecordingFailType::audio,
         false,
         "Oh no! Recording Stopped!",
         Alert::Style::critical,
         "failure audio",
         {"OK"},
         true},
        {"permission lost",
         false,
         std::nullopt,
         RecordingFailType::screen,
         true,
         "Oh no! Recording Stopped!",
         Alert::Style::critical,
         "failure screen",
         {"OK"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feedback->alerts.clear();
        feedback->sounds.clear();
        // Whether the take records a window decides how the same engine text is read, so it is set
        // before the take starts.
        screen->window = c.window ? std::optional<WindowSpec>(WindowSpec{"Editor", {800, 600}, false, 1, {}})
                                  : std::nullopt;
        startLiveTake();
        // Every alert is answered with its second button. Where there is only "OK" this must open
        // nothing; where "Learn More" is offered it must open the help page.
        feedback->alertResponse = kAlertSecondButtonReturn;
        feedback->opened.clear();
        // No session is named here, and the failure still ends the take that is running.
        auto failure = spawn(executor, fail(c.type, c.message, nullptr, c.permissionLost));
        ASSERT_TRUE(advanceUntil([&] { return failure.isDone(); }));
        ASSERT_EQ(feedback->alerts.size(), 1u);
        const Alert& alert = feedback->alerts[0];
        EXPECT_EQ(alert.messageText, c.title);
        EXPECT_EQ(alert.style, c.style);
        EXPECT_EQ(alert.informativeText, c.text);
        EXPECT_EQ(alert.buttons, c.buttons);
        // Counted by name because other sounds may be in the list as well.
        EXPECT_EQ(std::count(feedback->sounds.begin(), feedback->sounds.end(), "bump.wav"), c.sound ? 1 : 0);
        const std::vector<std::string> opened =
            c.buttons.size() == 2
                ? std::vector<
                      std::string>{"https://help.quorvia.app/articles/why-a-recording-stopped-unexpectedly"}
                : std::vector<std::string>{};
        EXPECT_EQ(feedback->opened, opened);
        EXPECT_EQ(state->state, SessionState::idle());
        expectNothingLeft();
    }
}

TEST_F(RecordingControllerTest, ATeardownThatHangsIsBoundedAndTheAlertComesAfterFiveSeconds) {
    startLiveTake();
    deliverScreenFrame();
    // The writer's finish must be held before the failure arrives, or the teardown would be over
    // before it could hang.
    madeWriters()[0]->holdFinish(true);
    auto failure = spawn(executor, fail(RecordingFailType::video, "encoder stalled"));
    // At 4.5 seconds the teardown is still being waited for, so there is no alert and the take
    // counts as recording. The next 600 ms carry it to 5.1 seconds, past the bound of five.
    advance(std::chrono::milliseconds(4500));
    EXPECT_TRUE(feedback->alerts.empty());
    EXPECT_TRUE(controller->isRecordingNow());
    advance(std::chrono::milliseconds(600));
    ASSERT_TRUE(pumpUntil([&] { return failure.isDone(); }));
    EXPECT_EQ(feedback->alerts.size(), 1u);
    EXPECT_FALSE(controller->isRecordingNow()) << "the pipeline is silenced once the bound passes";
    EXPECT_TRUE(run(session()->teardownCompleted()));

    // The writer finishes long after the alert. This late end must still be cleaned up and must
    // leave nothing behind.
    madeWriters()[0]->releaseFinish();
    advance(std::chrono::seconds(3));
    expectNothingLeft();
}

TEST_F(RecordingControllerTest, TheSteadinessCapLetsADeliveringCameraThroughAndHoldsASilentOne) {
    // The barrier is called directly, with no take started, so the screen is marked as running by
    // hand.
    screen->running = true;
    struct Case {
        const char* name;
        // An age of 1.2 seconds still counts as delivering and 1.6 as silent, so the limit lies
        // between the two. No stamp at all is treated like silence.
        std::optional<double> lastFrameAge; // seconds before the cap; none: never delivered
        bool letThrough;
    };
    for (const Case& c :
         {Case{"delivering", 1.2, true}, Case{"silent", 1.6, false}, Case{"never", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto barrier = spawn(executor, controller->awaitFirstFrames(true, true, false, false));
        advance(std::chrono::milliseconds(2999));
        if (c.lastFrameAge) {
            // The clock stands at 2999 ms, and the added millisecond gives the host time at which
            // the cap falls. An age of 1.2 thus puts the last frame 1.8 seconds after the barrier
            // began, and 1.6 puts it at 1.4.
            const double now =
                std::chrono::duration<double>(clock.hostNow().time_since_epoch()).count() + 0.001;
            sink->cameraRun.lastFrame = now - *c.lastFrameAge;
        } else {
            sink->cameraRun.lastFrame.reset();
        }
        advance(std::chrono::milliseconds(1));
        if (c.letThrough) {
            ASSERT_TRUE(pumpUntil([&] { return barrier.isDone(); }));
            EXPECT_TRUE(barrier.get().empty());
            EXPECT_TRUE(
                logs.contains("[RecordingController] camera not steady within 3.0 seconds — anchoring "
                              "without it"));
        } else {
            EXPECT_TRUE(
                logs.contains("[RecordingController] camera has delivered no frames at the 3.0 seconds cap — "
                              "holding for the first-frame watchdog"));
            EXPECT_FALSE(barrier.isDone());
            // Three seconds up to the cap and twelve more make the fifteen of the first-frame
            // watchdog. It releases the barrier and names the camera as the source that is
            // missing.
            advance(std::chrono::seconds(12));
            ASSERT_TRUE(pumpUntil([&] { return barrier.isDone(); }));
            EXPECT_EQ(barrier.get(), std::vector<RecordingStartupSource>{RecordingStartupSource::camera});
            EXPECT_EQ(
                logs.count("[RecordingController] First-frame warmup warning after 12s: waiting for camera"),
                1u);
            EXPECT_EQ(state->waitingOnHistory.back(), std::vector<std::string>{"camera"});
        }
        sink->cameraRun = {};
        // Clears the barrier's result so the next case starts afresh; the call goes through the
        // strand because this helper checks for it.
        onStrand([&] { controller->resetFirstFrameState(); });
    }
}

// The name ends in DeathTest because GoogleTest runs suites named so before the others.
class RecordingControllerDeathTest : public RecordingControllerTest {};

// The controller's state belongs to its strand: its on-strand helpers called from anywhere else stop a debug
// build, and run as usual on the strand.
TEST_F(RecordingControllerDeathTest, ItsStateTouchedOffItsStrandStopsADebugBuild) {
    QV_SKIP_WITHOUT_STRAND_CHECKS();
    // Runs each death statement in a freshly started copy of the test program rather than a plain
    // fork, which matters once the process may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument is a pattern looked for in the dying process's error output, so the stop
    // has to come from the strand check and not from some other crash.
    EXPECT_DEATH(controller->resetFirstFrameState(), "isCurrent");
    EXPECT_DEATH(controller->updateSampleSinkSnapshot(), "isCurrent");
    EXPECT_DEATH(controller->masterClock(), "isCurrent");
    EXPECT_DEATH(controller->stopHealthMonitors(), "isCurrent");

    onStrand([&] {
        controller->resetFirstFrameState();
        controller->updateSampleSinkSnapshot();
        controller->stopHealthMonitors();
    });
    // The update did run on the strand: it left a snapshot in the sink, and with no take running
    // that snapshot says so.
    EXPECT_TRUE(sink->snapshot && !sink->snapshot->isRecording);
}

class RecordingControllerFolderTest : public RecordingControllerTest {};

TEST_F(RecordingControllerFolderTest, ATakeWhoseFolderCannotBeMadeFailsInsteadOfHangingInItsStart) {
    // The videos folder lies under a plain file: no package folder can be made there.
    auto paths = makePrivateUserFolders(home.path());
    // A path that leads through a plain file cannot be created as a folder, whatever rights the
    // test runs with.
    std::ofstream(home.path() / "not-a-folder") << "x";
    paths.movies = home.path() / "not-a-folder" / "Videos";
    // The folders are exchanged before the start, which is where the take's package folder is
    // made.
    folders.reset();
    folders.emplace(paths);

    auto start =
        spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
    ASSERT_TRUE(
        pumpUntil([&] { return logs.contains("[RecordingController] Could not locate Movies directory"); }));
    // The start has to end by itself although no recorder could be set up. The failure comes as an
    // alert with the controller's own text, and get() does not throw.
    ASSERT_TRUE(advanceUntil([&] { return start.isDone() && !feedback->alerts.empty(); }));
    start.get();
    EXPECT_TRUE(logs.contains("[RecordingController] Could not locate Movies directory"));
    EXPECT_EQ(feedback->alerts[0].informativeText, "Could not locate Movies directory");
    EXPECT_EQ(state->state, SessionState::idle());
    expectNothingLeft();
}

} // namespace
} // namespace qv::session_test
