/*
 * Drives camera takes through pause, cancel, restart, failure, the watchdog and the time limits on
 * a clock the tests move by hand. Calls that have to wait are spawned and then polled, since they
 * finish only as the executor and the clock are moved on. Results are read from the snapshots
 * published to the sink, the queue rows, the logs and the package folder. Ending a take depends on
 * claiming its teardown, which succeeds for one caller; several tests take that claim themselves
 * to imitate a stop that hangs.
 */
#include "TakeTestSupport.h"

#include "platform/async/Cancellation.h"

#include <filesystem>

namespace qv::take_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Uses a nanosecond timescale, so 10 s becomes 10,000,000,000 units and can be compared for
// equality with a published pause duration.
MediaTime secondsOf(double s) {
    return MediaTime::makeWithSeconds(s, 1'000'000'000);
}

class TakeTest : public TakeWorld {};

TEST_F(TakeTest, PauseAndResumeCutEveryPausedSpanOutOfTheTake) {
    // Without a live take both only log.
    run(controller->pauseRecording());
    run(controller->resumeRecording());
    EXPECT_TRUE(logs.contains("[RecordingController] Pause requested"));
    EXPECT_TRUE(logs.contains("[RecordingController] Resume requested"));
    EXPECT_TRUE(sink->snapshots.empty());

    auto start = startLiveCameraTake();
    ASSERT_TRUE(start.isDone());
    ASSERT_TRUE(sink->last().isRecording);

    run(controller->pauseRecording());
    EXPECT_TRUE(sink->last().isPaused);
    advance(10s);
    run(controller->resumeRecording());
    EXPECT_FALSE(sink->last().isPaused);
    EXPECT_EQ(sink->last().pauseDuration, secondsOf(10));

    // This second lies between two pauses and must not count. The total is 10 + (2 + 3) = 15 s;
    // counting the gap would give 16, and letting the second pause call restart the running pause
    // would give 13.
    advance(1s);
    run(controller->pauseRecording());
    advance(2s);
    run(controller->pauseRecording()); // a running pause keeps its start
    advance(3s);
    run(controller->resumeRecording());
    EXPECT_EQ(sink->last().pauseDuration, secondsOf(15));

    // A repeated resume must not even publish an unchanged snapshot, so the number of snapshots is
    // compared and not just the last one.
    const std::size_t published = sink->snapshots.size();
    run(controller->resumeRecording());
    EXPECT_EQ(sink->snapshots.size(), published) << "a resume without a pause changes nothing";

    // Cancelling inside an open pause checks that neither the pause nor the 15 s already summed up
    // carries over into the state left behind.
    run(controller->pauseRecording());
    EXPECT_TRUE(run(controller->cancelRecording()));
    expectNothingLeft();
    EXPECT_EQ(sink->last().pauseDuration, MediaTime::zero());
}

TEST_F(TakeTest, ACancelDuringTheCountInDiscardsTheTakeAndEverythingItHeld) {
    auto start = spawn(executor, controller->startCameraRecording());
    awaitFirstFrameBarrier();
    // The frame is reported once the start is waiting for it; from there the count-in is what
    // keeps the take from going live.
    run(controller->markFirstCameraFrameReceived());
    advance(1s); // in the middle of the 3 s count-in
    ASSERT_FALSE(start.isDone());
    // Both names are copied now because a cancel resets the project, after which they could no
    // longer be read from it.
    const std::string package = *project->packageName();
    const std::string uuid = *project->uuid();
    ASSERT_TRUE(fs::exists(recordingsFolder() / package));

    EXPECT_TRUE(run(controller->cancelRecording()));
    ASSERT_TRUE(pumpUntil([&] { return start.isDone(); }));
    // The cancel itself succeeds, while the start it interrupted reports the cancellation to its
    // own caller through the handle.
    EXPECT_THROW(start.get(), CancellationError);
    expectNothingLeft();
    ASSERT_EQ(writers.size(), 1u);
    EXPECT_TRUE(run(session()->teardownCompleted()));

    // The folder is deleted with a delay, so the clock has to move on before the files can be
    // expected to go.
    advance(300ms);
    ASSERT_TRUE(pumpUntil([&] { return !fs::exists(recordingsFolder() / package); }));
    EXPECT_TRUE(rows(uuid).empty());
    EXPECT_TRUE(state->history.empty() || state->state.kind != SessionState::Kind::recording);
}

TEST_F(TakeTest, ACancelOfALiveTakeLeavesNoFilesNoRowsAndNothingRunning) {
    auto start = startLiveCameraTake();
    ASSERT_TRUE(start.isDone());
    std::vector<bool> menuStates;
    // Added once the take is live, so the list holds just what the cancel sends: one notification
    // with `isRecording` false.
    ObserverToken menu = center.addObserver("menuStateChanged", [&](const Notification& n) {
        menuStates.push_back(n.userInfo.at("isRecording").get<bool>());
    });
    const std::string package = *project->packageName();
    const std::string uuid = *project->uuid();
    // One part of the camera track is written and queued.
    appendCameraFrame();
    // Describes a video segment that starts at zero and lasts 2 s, which is 180,000 units at a
    // timescale of 90,000.
    AssetSegmentReport report;
    report.trackReports.push_back(
        {MediaType::video, MediaTime::makeWithSeconds(2, 90000), MediaTime::zero()});
    // The initialization segment goes first and carries no report; the media segment follows with
    // its timing. The rows that appear afterwards give the cancel something to remove.
    madeWriters().at(0)->deliverSegment(toBytes("INIT"), AssetSegmentType::initialization, std::nullopt);
    madeWriters().at(0)->deliverSegment(toBytes("ONE"), AssetSegmentType::separable, report);
    settle();
    ASSERT_FALSE(rows(uuid).empty());

    EXPECT_TRUE(run(controller->cancelRecording()));
    expectNothingLeft();
    EXPECT_TRUE(rows(uuid).empty()) << "the queue rows go with the cancel, before any time passes";
    EXPECT_EQ(menuStates, std::vector<bool>{false});
    EXPECT_FALSE(project->uuid()) << "the project is reset at once";
    EXPECT_EQ(updater->resumed, 1);
    EXPECT_TRUE(feedback->opened.empty()) << "a cancel opens no page";
    EXPECT_TRUE(fs::exists(recordingsFolder() / package)) << "the files go a moment later";

    advance(300ms);
    ASSERT_TRUE(pumpUntil([&] { return !fs::exists(recordingsFolder() / package); }));
    EXPECT_TRUE(rows(uuid).empty());
}

TEST_F(TakeTest, ACancelRefusedByAStuckTeardownIsFollowedByEnsureStoppedWithinTenSeconds) {
    auto start = startLiveCameraTake();
    auto take = session();
    // The test becomes the owner of the teardown, so the cancel's own claim fails and it returns
    // false without touching the take.
    ASSERT_TRUE(run(take->claimTeardown())) << "a stop that claims the take and never finishes";

    EXPECT_FALSE(run(controller->cancelRecording()));
    EXPECT_TRUE(logs.contains("[RecordingController] Cancel: teardown already in progress, returning"));

    auto ensure = spawn(executor, controller->ensureStopped());
    // 9.5 s and then 0.5 s bracket the 10 s limit: just before it the take still counts as
    // recording, and at the limit `ensureStopped` silences it.
    advance(9500ms);
    EXPECT_FALSE(ensure.isDone());
    EXPECT_TRUE(controller->isRecordingNow());
    advance(500ms);
    ASSERT_TRUE(pumpUntil([&] { return ensure.isDone(); }));
    EXPECT_TRUE(
        remote.contains("[RecordingController] ensureStopped: teardown claimed but not completed after "
                        "10s — silencing the pipeline"));
    EXPECT_FALSE(controller->isRecordingNow());
    EXPECT_FALSE(sink->last().isRecording) << "the sink stops feeding the recorders";
    // The forced stop marks the teardown as completed in place of the owner, so others waiting for
    // it are released.
    EXPECT_TRUE(run(take->teardownCompleted()));
    EXPECT_EQ(screen->stopCalls, 1);

    // The test's own claim is still open, so the take has to be finished by hand before the
    // fixture goes away.
    finishStuckTake();
}

TEST_F(TakeTest, EnsureStoppedReturnsAsSoonAsTheOwnersTeardownCompletes) {
    auto start = startLiveCameraTake();
    auto take = session();
    ASSERT_TRUE(run(take->claimTeardown()));
    EXPECT_FALSE(run(controller->cancelRecording()));
    auto ensure = spawn(executor, controller->ensureStopped());
    advance(2s);
    // Completion is noticed at a later check and not at this moment: `ensureStopped` is still
    // pending right after the mark and done once another 500 ms have passed, well before the 10 s
    // limit.
    run(take->markTeardownCompleted());
    EXPECT_FALSE(ensure.isDone());
    advance(500ms);
    EXPECT_TRUE(ensure.isDone());
    EXPECT_FALSE(
        remote.contains("[RecordingController] ensureStopped: teardown claimed but not completed after "
                        "10s — silencing the pipeline"));
    EXPECT_TRUE(controller->isRecordingNow()) << "the owner's teardown decides, not ensure-stopped";
    // Completing a teardown does not give the claim back, so a second cancel is refused just like
    // the first.
    EXPECT_TRUE(run(controller->cancelRecording()) == false);
}

TEST_F(TakeTest, TwoRestartsAtOnceReplaceTheTakeOnceAfterTheCountIn) {
    auto start = startLiveCameraTake();
    const std::string first = *project->packageName();
    ASSERT_EQ(writers.size(), 1u);
    appendCameraFrame();

    auto restart = spawn(executor, controller->restartRecording());
    // Spawned while the first restart is still under way, so it finds that one in progress and
    // returns without replacing anything. That is why it finishes first, and why the old writer is
    // finished once and just one new writer appears.
    auto second = spawn(executor, controller->restartRecording());
    awaitFirstFrameBarrier();
    ASSERT_TRUE(pumpUntil([&] { return second.isDone(); }));
    EXPECT_TRUE(logs.contains("[RecordingController] Restart already in progress, ignoring"));
    EXPECT_EQ(writers[0]->finishWritingCalls(), 1);
    EXPECT_TRUE(logs.contains("[FragmentRecorder] finishAssetWriter(cause=restart)"));
    EXPECT_TRUE(sink->last().isPaused) << "nothing is recorded while the recorders are replaced";

    run(controller->markFirstCameraFrameReceived());
    // The frame has already arrived, so the count-in alone holds the restart back: 2 s are too
    // few, and the third second lets it go live.
    advance(2s);
    EXPECT_FALSE(restart.isDone()) << "the new take goes live no earlier than the count-in after the restart";
    advance(1s);
    ASSERT_TRUE(pumpUntil([&] { return restart.isDone(); }));
    restart.get();
    EXPECT_EQ(writers.size(), 2u) << "one new recorder set";
    EXPECT_TRUE(sink->last().isRecording);
    EXPECT_FALSE(sink->last().isPaused);
    EXPECT_EQ(sink->last().pauseDuration, MediaTime::zero());
    EXPECT_FALSE(screen->emissionSuspended);
    const std::string second_package = *project->packageName();
    EXPECT_NE(second_package, first);

    // The old folder is removed only once its replacement is live, and then after the same short
    // delay as in a cancel.
    advance(300ms);
    ASSERT_TRUE(pumpUntil([&] { return !fs::exists(recordingsFolder() / first); }));
    EXPECT_TRUE(fs::exists(recordingsFolder() / second_package));

    EXPECT_TRUE(run(controller->cancelRecording()));
    expectNothingLeft();
}

TEST_F(TakeTest, ARestartWhoseWriterCannotStartEndsTheTakeThroughFailureHandling) {
    auto start = startLiveCameraTake();
    const std::string first = *project->packageName();
    // Set after the first take is live, so it hits the writer that the restart creates.
    failNextWriterStart = true;

    auto restart = spawn(executor, controller->restartRecording());
    // The restart's end, the alert and the teardown can come at different moments, so the wait
    // covers all three before anything is checked.
    ASSERT_TRUE(advanceUntil([&] { return restart.isDone() && !feedback->alerts.empty() && nothingLeft(); }));
    // The error reaches the caller of the restart as well as the user, and the user sees it in one
    // alert, not two.
    EXPECT_THROW(restart.get(), Error);
    ASSERT_EQ(feedback->alerts.size(), 1u);
    EXPECT_EQ(feedback->alerts[0].messageText, "Oh no! Recording Stopped!");
    expectNothingLeft();
    EXPECT_EQ(state->state.kind, SessionState::Kind::idle);
    EXPECT_FALSE(screen->emissionSuspended);
    EXPECT_TRUE(fs::exists(recordingsFolder() / first)) << "only a restart that goes live deletes the take";
}

TEST_F(TakeTest, AFailureWhilePausedTearsTheTakeDownToIdle) {
    auto start = startLiveCameraTake();
    run(controller->pauseRecording());
    RecordingFailure failure;
    failure.message = "camera broke";
    failure.type = RecordingFailType::camera;
    // Spawned, not run to the end, because the teardown behind it may need the clock to move.
    auto failing = spawn(executor, controller->handleFailure(std::move(failure)));
    ASSERT_TRUE(advanceUntil([&] { return failing.isDone() && nothingLeft(); }));
    expectNothingLeft();
    EXPECT_EQ(sink->last().pauseDuration, MediaTime::zero());
    EXPECT_EQ(state->state.kind, SessionState::Kind::idle);
    ASSERT_EQ(feedback->alerts.size(), 1u);
    EXPECT_EQ(feedback->alerts[0].informativeText, "camera broke");
}

TEST_F(TakeTest, ThePartsFlowWatchdogWaitsOutTheGraceAndEveryPause) {
    auto start = startLiveCameraTake(); // the camera never delivers a frame to its recorder
    advance(21s);                       // 24 s after go-live
    EXPECT_TRUE(feedback->alerts.empty());
    // Nothing may be reported 21 s after the helper returns, and the alert has to come within the
    // next 3 + 6 s. The age reads "never" because no frame was appended to the recorder.
    advance(3s);
    ASSERT_TRUE(advanceUntil([&] { return !feedback->alerts.empty(); }, 6s));
    EXPECT_EQ(
        feedback->alerts[0].informativeText,
        "Recording stopped: the camera stopped providing data, so nothing more was being saved. Everything "
        "captured so far has been preserved.");
    EXPECT_TRUE(
        remote.contains("[RecordingController] Parts-flow watchdog: camera source starved (frameAge=never) "
                        "— stopping the take to preserve what was captured"));
    ASSERT_TRUE(advanceUntil([&] { return nothingLeft(); }));
    expectNothingLeft();
}

TEST_F(TakeTest, APausedTakeIsNotCheckedDuringThePauseNorNineSecondsAfterIt) {
    auto start = startLiveCameraTake();
    advance(10s);
    run(controller->pauseRecording());
    // The pause alone is longer than the time the watchdog took in the test above, so counting it
    // would raise the alert at once. After the resume, 10 + 9 = 19 s of unpaused time have passed
    // without a frame, and still no alert may show.
    advance(60s);
    run(controller->resumeRecording());
    advance(9s);
    EXPECT_TRUE(feedback->alerts.empty());
    advance(6s);
    EXPECT_TRUE(advanceUntil([&] { return !feedback->alerts.empty(); }, 6s));
    ASSERT_TRUE(advanceUntil([&] { return nothingLeft(); }));
    expectNothingLeft();
}

TEST_F(TakeTest, TheDurationLimitStopsTheTakeAfterAnHourOfUnpausedRecording) {
    auto start = startLiveCameraTake(); // the first take of the controller: its ticks carry take 1
    run(controller->pauseRecording());
    advance(2s);
    run(controller->resumeRecording());

    // The first number names the take and the second its elapsed seconds, with paused time still
    // included.
    run(controller->consumeElapsedTime({0, 50}));
    EXPECT_NE(state->state, SessionState::recording(50)) << "a tick of another take is dropped";
    // With the 2 s pause taken off, 3601.5 becomes 3599.5 and is shown as 3599, just short of the
    // limit. The next tick, 3602, comes to exactly 3600 and stops the take.
    run(controller->consumeElapsedTime({1, 3601.5}));
    EXPECT_EQ(state->state, SessionState::recording(3599)) << "paused time does not count";
    EXPECT_FALSE(state->recordingLimitReached);

    // The tick that reaches the limit also performs the stop, so it is spawned and the clock is
    // moved until the teardown is through.
    auto limit = spawn(executor, controller->consumeElapsedTime({1, 3602}));
    ASSERT_TRUE(advanceUntil([&] { return limit.isDone() && nothingLeft(); }));
    EXPECT_TRUE(state->recordingLimitReached);
    EXPECT_EQ(state->state.kind, SessionState::Kind::idle);
    EXPECT_GE(selection->closes, 1);
    expectNothingLeft();

    // A value consumed after the take ended does not bring it back.
    run(controller->consumeElapsedTime({1, 3603}));
    EXPECT_EQ(state->state.kind, SessionState::Kind::idle);
}

TEST_F(TakeTest, ATakeWhoseClaimedTeardownNeverCompletesIsForcedToStopOnceAtTheZombieLimit) {
    auto start = startLiveCameraTake();
    auto take = session();
    ASSERT_TRUE(run(take->claimTeardown())) << "a stop that claims the take and never finishes";
    const std::string zombie =
        "[RecordingController] Zombie recording: 3660s exceeds the duration limit with "
        "teardown claimed but never completed — forcing stop";

    // At 3600 s the limit applies, but its claim fails against the one held by the test, so the
    // flag stays unset. 3659.9 s is still below the forced stop at 3660 s.
    run(controller->consumeElapsedTime({1, 3600}));
    run(controller->consumeElapsedTime({1, 3659.9}));
    EXPECT_FALSE(remote.contains(zombie));
    EXPECT_FALSE(state->recordingLimitReached) << "the limit's claim failed";

    // 3660.4 s passes the second limit, and the message shows it cut to 3660. This stop goes ahead
    // although the claim belongs to someone else.
    auto forced = spawn(executor, controller->consumeElapsedTime({1, 3660.4}));
    ASSERT_TRUE(advanceUntil([&] { return forced.isDone() && nothingLeft(); }));
    EXPECT_TRUE(remote.contains(zombie));
    EXPECT_EQ(state->state.kind, SessionState::Kind::idle);
    expectNothingLeft();
}

TEST_F(TakeTest, ACameraOnlyStartWithoutARunningCameraFailsAtOnceAndBuildsNothing) {
    camera->running = false;
    auto start = spawn(executor, controller->startCameraRecording());
    ASSERT_TRUE(advanceUntil([&] { return start.isDone() && !feedback->alerts.empty() && nothingLeft(); }));
    // Must not throw: a missing camera is reported through the alert, and the start itself returns
    // normally.
    start.get();
    EXPECT_TRUE(writers.empty());
    EXPECT_TRUE(remote.contains("[RecordingController] Camera-only start with no running camera session"));
    ASSERT_EQ(feedback->alerts.size(), 1u);
    EXPECT_EQ(feedback->alerts[0].informativeText, "failure camera");
    expectNothingLeft();
}

TEST_F(TakeTest, ASecondCameraOnlyStartCancelsTheFirstAndOnlyTheSecondHoldsAnything) {
    auto first = spawn(executor, controller->startCameraRecording());
    awaitFirstFrameBarrier();
    auto second = spawn(executor, controller->startCameraRecording());
    awaitFirstFrameBarrier();
    ASSERT_TRUE(pumpUntil([&] { return first.isDone(); }));
    // Which way the first start ends depends on how far it got, so a normal return and a
    // cancellation are both accepted; another type of error still fails the test.
    try {
        first.get(); // cancelled in its count-in, or stood down for the newer take
    } catch (const CancellationError&) {
    }
    // Reported after the first start has ended, so this frame can only serve the second take.
    run(controller->markFirstCameraFrameReceived());
    advance(3s);
    ASSERT_TRUE(pumpUntil([&] { return second.isDone(); }));
    second.get();
    EXPECT_TRUE(sink->last().isRecording);
    // Checks that the first take gave back what it held; otherwise its assertions would be counted
    // here too.
    EXPECT_EQ(power.held().size(), 2u) << "one sleep assertion and one activity, the second take's";

    EXPECT_TRUE(run(controller->cancelRecording()));
    expectNothingLeft();
}

} // namespace
} // namespace qv::take_test
