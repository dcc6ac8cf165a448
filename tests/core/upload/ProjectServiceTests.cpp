// The engine's own state, its loop (timers, inactivity, idle cleanup, network restoration), the take
// notifications and the time-out and manual-retry recoveries, over an in-memory queue, a manual clock and
// executor, and a fake upload session.

#include "UploadEngineTestSupport.h"

#include "core/queue/UploadQueueNotifications.h"
#include "core/upload/CreateRecordingRetryTracker.h"
#include "core/upload/UploadPolicyManager.h"
#include "platform/base/NotificationCenter.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>

namespace qv::upload_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Replaces just the upload session; the other options keep their defaults. The tests can then hold
// requests or script replies without opening a connection.
WorldOptions withFakeSession() {
    WorldOptions options;
    options.fakeUploadSession = std::make_shared<FakeHttpSession>();
    return options;
}

class ProjectServiceTest : public UploadEngineTest {
protected:
    ProjectServiceTest() : UploadEngineTest(withFakeSession()) {}

    // The very object the engine sends through. The pointer does not own it; worldOptions_ keeps
    // it alive.
    FakeHttpSession* session() { return worldOptions_.fakeUploadSession.get(); }

    std::size_t count(std::string_view text) const { return logs.count(text); }

    /// Starts `n` session requests that stay unanswered.
    std::vector<TaskHandle<HttpResult>> holdRequests(int n) {
        // Holding is not switched off again here, so requests made later in the test are held too.
        // settle() lets the spawned tasks reach the session; before that they would not be there
        // to be found and cancelled.
        session()->setHolding(true);
        std::vector<TaskHandle<HttpResult>> held;
        for (int i = 0; i < n; ++i) {
            // The address is never contacted, since the fake session answers, or in this case does
            // not.
            held.push_back(spawn(executor, session()->data(HttpRequest("http://127.0.0.1:9/held"))));
        }
        settle();
        return held;
    }

    /// Parts of a take whose backend recording is known, with their files on disk.
    std::vector<std::string> takeWithParts(const std::string& uuid, int parts) {
        // The backend id is "rec-" plus the uuid; the tests write it out as "rec-A" when they call
        // the engine directly.
        queueRecording(uuid, "rec-" + uuid);
        std::vector<std::string> paths;
        for (int i = 1; i <= parts; ++i) {
            // The package folder is the same for each uuid, so two takes made with this helper in
            // one test would share their file paths.
            const auto file =
                writeSegment("2024-05-01_101010.quorvia", "screen-" + std::to_string(i) + ".m4s", "x");
            paths.push_back(queuePart(file, uuid, i));
        }
        return paths;
    }
};

// Before start() there is no session, timer, job or monitor. The last idle clean-up lies in the
// distant past, so the spacing between clean-ups cannot hold back the first one.
TEST_F(ProjectServiceTest, FreshEngineIsIdleAndConfiguredForPolicyUploads) {
    EXPECT_TRUE(run(engine->recordingState()).isIdle());
    EXPECT_FALSE(run(engine->hasUploadSession()));
    EXPECT_FALSE(run(engine->hasBackgroundJob()));
    EXPECT_FALSE(run(engine->hasPeriodicTimer()));
    EXPECT_FALSE(run(engine->isInactivityMonitorRunning()));
    EXPECT_EQ(run(engine->lastIdleCleanupAt()), Date::distantPast());
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 0);
    EXPECT_EQ(engine->createRecordingTracker()->maxAttempts(), 10);
    EXPECT_EQ(engine->createRecordingTracker()->maxDelay(), 300.0);

    // The application's settings, before a test adjusts curl's time-outs.
    auto options = engineOptions();
    // engineOptions() changes the session settings for the tests; without this hook the
    // configuration shows the engine's own values.
    options.adjustSessionConfiguration = nullptr;
    auto policyEngine = ProjectService::create(api, queue, network, m3u8, options);
    EXPECT_EQ(policyEngine->configuration().maxConnectionsPerHost, 4);
    EXPECT_EQ(policyEngine->configuration().timeoutIntervalForRequest, 60.0);
    EXPECT_EQ(policyEngine->configuration().timeoutIntervalForResource, 120.0);
    EXPECT_FALSE(policyEngine->configuration().httpShouldUsePipelining);
    // The route decides the tuning: the policy route uses 4 connections per host without
    // pipelining, the presigned route 12 with it. The configuration is ready after create(), so
    // neither engine has to be started.
    options.usePolicyBasedUpload = false;
    auto presignedEngine = ProjectService::create(api, queue, network, m3u8, options);
    EXPECT_EQ(presignedEngine->configuration().maxConnectionsPerHost, 12);
    EXPECT_TRUE(presignedEngine->configuration().httpShouldUsePipelining);
}

// Two recording states are equal only if both uuid and recording id agree. A recording without
// either is still not idle, and its uploads get the lower utility priority, while an idle engine
// uploads as userInitiated.
TEST_F(ProjectServiceTest, StateDescriptionAndEquality) {
    using State = ProjectService::State;
    EXPECT_EQ(State::idle().description(), "idle");
    EXPECT_EQ(State::recording(std::nullopt, std::nullopt).description(),
              "recording(uuid: nil RecordingId: nil");
    EXPECT_EQ(State::recording("A", "r1").description(), "recording(uuid: A RecordingId: r1");
    EXPECT_EQ(State::recording("A", std::nullopt), State::recording("A", std::nullopt));
    EXPECT_NE(State::recording("A", std::nullopt), State::recording("A", "r1"));
    EXPECT_NE(State::recording(std::nullopt, std::nullopt), State::idle());
    EXPECT_EQ(ProjectService::uploadPriority(State::idle()), UploadTaskPriority::userInitiated);
    EXPECT_EQ(ProjectService::uploadPriority(State::recording(std::nullopt, std::nullopt)),
              UploadTaskPriority::utility);
}

// A missing file yields no value and one log line; an empty file yields 0. Callers need that
// difference, because zero is a real size.
TEST_F(ProjectServiceTest, FileSizeOfMissingAndEmptyFiles) {
    EXPECT_FALSE(run(engine->fileSize((home / "missing.m4s").string())).has_value());
    ASSERT_EQ(logs.lines("ProjectService").size(), 1u);
    EXPECT_THAT(logs.lines("ProjectService")[0].text,
                HasSubstr("[ProjectService] FileSize Error getting file size: "));
    // The blank in the name makes the plain path and the file URL differ, so the second call
    // passes only if "%20" is decoded.
    const auto empty = writeSegment("p", "empty file.m4s", "");
    EXPECT_EQ(run(engine->fileSize(empty)), 0);
    const auto encoded = "file://" + (recordingsFolder() / "p" / "empty%20file.m4s").string();
    EXPECT_EQ(run(engine->fileSize(encoded)), 0);
}

TEST(NetworkGateTest, GracePeriodHoldsUploadsForTenSecondsAfterAReconnect) {
    const Date t0(1000.0);
    struct Case {
        bool usable;
        std::optional<Date> restoration;
        Date now;
        NetworkGate gate;
    };
    for (const Case& c : {Case{true, std::nullopt, t0, NetworkGate::open},
                          Case{false, std::nullopt, t0, NetworkGate::noNetwork},
                          Case{true, t0, t0.addingSeconds(10.0), NetworkGate::restoring},
                          Case{false, t0, t0.addingSeconds(3.0), NetworkGate::restoring},
                          Case{true, t0, t0.addingSeconds(10.001), NetworkGate::open},
                          Case{false, t0, t0.addingSeconds(10.001), NetworkGate::noNetwork}}) {
        EXPECT_EQ(ProjectService::networkGate(c.usable, c.restoration, c.now), c.gate)
            << c.usable << " " << c.now.timeIntervalSince(t0);
    }
}

// ---- take notifications -----------------------------------------------------------------------------------

TEST_F(ProjectServiceTest, SetRecordingLogsAndReplacesTheState) {
    // Each call replaces the whole state. After the second one the uuid "A" is gone and not merged
    // with "r9", which the comparison with (nullopt, "r9") shows.
    run(engine->setRecording(true, "A", std::nullopt));
    EXPECT_EQ(run(engine->recordingState()), ProjectService::State::recording("A", std::nullopt));
    run(engine->setRecording(true, std::nullopt, "r9"));
    EXPECT_EQ(run(engine->recordingState()), ProjectService::State::recording(std::nullopt, "r9"));
    run(engine->setRecording(false, std::nullopt, std::nullopt));
    settle();
    EXPECT_TRUE(run(engine->recordingState()).isIdle());
    // The stop came without a uuid, so it is logged by the first line alone: there is no take
    // whose retry state or final JSON could be dealt with.
    EXPECT_THAT(engineLines(),
                ElementsAre("[ProjectService] setRecording: isRecording=true uuid=A recordingId=nil",
                            "[ProjectService] setRecording: isRecording=true uuid=nil recordingId=r9",
                            "[ProjectService] setRecording: isRecording=false uuid=nil recordingId=nil"));
}

// When creation has failed for good, stopping the take must open a new chance: failed parts return
// to pending and the tracker forgets the take. Resetting just one of the two would leave it
// blocked.
TEST_F(ProjectServiceTest, StopAfterPermanentCreationFailureGivesTheTakeAFreshStart) {
    const auto file = writeSegment("pkg", "screen-1.m4s", "x");
    queuePart(file, "A", 1);
    run(queue->markRecordingPartsFailed("A"));
    // Ten failures reach the tracker's maxAttempts() of 10, which makes the failure permanent.
    for (int i = 0; i < 10; ++i) {
        run(engine->createRecordingTracker()->recordFailure("A"));
    }
    // Drops the lines written while preparing, since ElementsAre below demands the exact list from
    // the stop onwards.
    logs.clear();

    run(engine->setRecording(false, "A", std::nullopt));
    settle();

    EXPECT_THAT(
        engineLines(),
        ElementsAre(
            "[ProjectService] setRecording: isRecording=false uuid=A recordingId=nil",
            "[ProjectService] Recording stopped with permanent createRecording failure - resetting "
            "parts to pending and clearing retry state for A",
            "[ProjectService] Recording stopped for A - final JSON creation will be triggered on next "
            "periodic check"));
    EXPECT_EQ(statusOf(file), UploadPartStatus::pending);
    EXPECT_FALSE(engine->createRecordingTracker()->retryState("A").has_value());
    EXPECT_TRUE(run(engine->recordingState()).isIdle());
}

// Three of ten attempts are not a permanent failure. Clearing the state here would restart the
// count, so the three failures must survive the stop, and the reset line must be absent.
TEST_F(ProjectServiceTest, StopBelowTheAttemptLimitKeepsTheRetryState) {
    for (int i = 0; i < 3; ++i) {
        run(engine->createRecordingTracker()->recordFailure("A"));
    }
    logs.clear();
    run(engine->setRecording(false, "A", std::nullopt));
    settle();
    EXPECT_THAT(
        engineLines(),
        ElementsAre(
            "[ProjectService] setRecording: isRecording=false uuid=A recordingId=nil",
            "[ProjectService] Recording stopped for A - final JSON creation will be triggered on next "
            "periodic check"));
    ASSERT_TRUE(engine->createRecordingTracker()->retryState("A").has_value());
    EXPECT_EQ(engine->createRecordingTracker()->retryState("A")->failedAttempts, 3);
}

// Deleting has to take both the part rows and the row of the recording; parts left without their
// recording could not be uploaded.
TEST_F(ProjectServiceTest, DeleteQueuedRecordingRemovesItsRows) {
    const auto paths = takeWithParts("A", 2);
    run(engine->deleteQueuedRecording("A"));
    EXPECT_FALSE(part(paths[0]).has_value());
    EXPECT_FALSE(run(queue->fetchUpload("A")).has_value());
}

// ---- start and loop ---------------------------------------------------------------------------------------

TEST_F(ProjectServiceTest, StartCreatesTheSessionInstallsTheHooksAndRunsOnePass) {
    run(engine->start());
    // Lets the first pass run to its end. The timer remains afterwards, while the job ends by
    // itself when it finds nothing to do.
    settle();
    EXPECT_TRUE(run(engine->hasUploadSession()));
    EXPECT_TRUE(run(engine->hasPeriodicTimer()));
    EXPECT_FALSE(run(engine->hasBackgroundJob())); // nothing to upload: the job ended after its pass

    queueRecording("A", "rec-A");
    // The engine is not called here. The queue reaches it through a hook that start() installed,
    // and the log line proves that the reset ran.
    run(queue->retryFailedRecording("A"));
    EXPECT_EQ(count("[ProjectService] Clearing stale network state for manual retry"), 1u);

    // A queue change starts a job again.
    NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged));
    EXPECT_TRUE(run(engine->hasBackgroundJob()));
}

// The sweep needs two things: older than a day and not hidden. Of the three files just
// upload-old.dat meets both, hence the count of 1.
TEST_F(ProjectServiceTest, StartSweepsScratchFilesOlderThanADay) {
    const auto scratch = *engineOptions().scratchDirectory;
    std::filesystem::create_directories(scratch);
    ::chmod(scratch.c_str(), 0700);
    for (const char* name : {"upload-old.dat", ".hidden-old", "upload-young.dat"}) {
        std::ofstream(scratch / name) << "x";
    }
    auto options = engineOptions();
    // 86,400 seconds are one day. The dates are placed one second to either side of the limit and
    // are injected, so the result does not depend on when the files were really created.
    const Date cutoff = now().addingSeconds(-86'400.0);
    options.scratchFileCreationDate = [cutoff](const std::filesystem::path& p) -> std::optional<Date> {
        return p.filename().string().find("old") != std::string::npos ? cutoff.addingSeconds(-1)
                                                                      : cutoff.addingSeconds(1);
    };
    // A second engine, because the date function has to be in the options at creation. It sweeps
    // the same scratch folder that the fixture's engine looks at afterwards.
    auto sweeping = ProjectService::create(api, queue, network, m3u8, options);
    run(sweeping->start());
    EXPECT_EQ(count("[ProjectService] Swept 1 orphaned upload temp file(s)"), 1u);
    EXPECT_FALSE(std::filesystem::exists(scratch / "upload-old.dat"));
    EXPECT_TRUE(std::filesystem::exists(scratch / ".hidden-old"));
    EXPECT_TRUE(std::filesystem::exists(scratch / "upload-young.dat"));

    logs.clear();
    run(engine->start()); // only young (and hidden) files left: nothing to say
    EXPECT_FALSE(logs.containsSubstring("Swept"));
}

TEST_F(ProjectServiceTest, ReconnectOpensTheGracePeriodOnce) {
    run(engine->start());
    setConnected(true); // the first path: connected, as at start
    EXPECT_FALSE(run(engine->networkRestorationStarted()).has_value());
    // A reconnect is a change from lost to connected. The first report above had no loss before
    // it, so it opened no grace period; this pair does.
    setConnected(false);
    setConnected(true);
    EXPECT_EQ(run(engine->networkRestorationStarted()), now());
    setConnected(true); // no change without a loss in between
    EXPECT_EQ(count("[ProjectService] Network reconnecting, blocking uploads during grace period"), 1u);

    // The restoration runs three seconds after the reconnect and ends the hold-back early, well
    // inside the ten seconds that the gate would allow. No part is pending, so the loop is not
    // restarted.
    advance(3.0);
    EXPECT_FALSE(run(engine->networkRestorationStarted()).has_value());
    EXPECT_EQ(count("[ProjectService] Network restoration complete, uploads unblocked"), 1u);
    EXPECT_EQ(count("[ProjectService] Restarting upload loop with 0 pending parts"), 0u);
    EXPECT_FALSE(logs.containsSubstring("Restarting upload loop"));
}

// In time: returns at t0 and t0 + 1. The check at t0 + 3.9 lies after the first restoration's hour
// and before the second's, so no clean-up may have run; at t0 + 4.1 exactly one has.
TEST_F(ProjectServiceTest, ASecondReconnectCancelsTheFirstRestoration) {
    run(engine->start());
    setConnected(true);
    setConnected(false);
    setConnected(true); // first return at t0
    advance(1.0);
    setConnected(false);
    setConnected(
        true); // second return at t0 + 1: the first restoration wakes cancelled and ends the hold-back
    EXPECT_FALSE(run(engine->networkRestorationStarted()).has_value());
    EXPECT_EQ(count("[ProjectService] Network reconnecting, blocking uploads during grace period"), 2u);
    advance(2.9); // the first restoration would have run at t0 + 3
    EXPECT_EQ(count("[ProjectService] Network restored, cleaning up stale state"), 0u);
    advance(0.2); // 3 s after the second return
    EXPECT_EQ(count("[ProjectService] Network restored, cleaning up stale state"), 1u);
}

// Gives the clean-up something at each step: three tickets for the counter, two unanswered
// requests for the session and one pending part for the loop. The expected list fixes the order
// too: uploads are unblocked after the old state is gone, and before the loop restarts.
TEST_F(ProjectServiceTest, NetworkRestorationResetsCounterCancelsTasksAndRestartsTheLoop) {
    run(engine->start());
    settle();
    auto held = holdRequests(2);
    std::vector<UploadTracker::Ticket> tickets;
    for (int i = 0; i < 3; ++i) {
        tickets.push_back(uploads.increment());
    }
    const auto paths = takeWithParts("A", 1);
    std::filesystem::remove(paths[0]); // keeps the part pending without uploading it
    logs.clear();

    // Called directly, so neither the three-second wait nor a change of connection is involved.
    run(engine->handleNetworkRestored());

    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Network restored, cleaning up stale state",
                                           "[ProjectService] Resetting stuck upload counter: was 3",
                                           "[ProjectService] Cancelling 2 stale URLSession tasks",
                                           "[ProjectService] Network restoration complete, uploads unblocked",
                                           "[ProjectService] Restarting upload loop with 1 pending parts"));
    EXPECT_TRUE(logs.contains(LogLevel::error, "ProjectService",
                              "[ProjectService] Resetting stuck upload counter: was 3"));
    EXPECT_EQ(uploads.activeUploads(), 0);
    settle();
    for (auto& h : held) {
        // Cancelled requests must come to an end with an Error; a caller still waiting for an
        // answer would never go on.
        EXPECT_TRUE(h.isDone());
        EXPECT_THROW(h.get(), Error);
    }

    // The old tickets are given back after the counter was already reset. The second run must find
    // nothing to reset and nothing to cancel, so both lines are missing.
    tickets.clear();
    logs.clear();
    run(engine->handleNetworkRestored());
    EXPECT_THAT(engineLines(),
                ::testing::Not(::testing::Contains(HasSubstr("Resetting stuck upload counter"))));
    EXPECT_THAT(engineLines(), ::testing::Not(::testing::Contains(HasSubstr("stale URLSession tasks"))));
}

// While recording the engine allows 5 uploads at once, otherwise 10. So 5 in flight leave no slot
// and 3 leave two; idle, 7 leave three and 10 leave none. The six pending parts exceed the free
// slots in each case, so the slots are the limit.
TEST_F(ProjectServiceTest, DispatchFillsOnlyTheFreeSlots) {
    struct Case {
        bool recording;
        int inFlight;
        std::size_t dispatched;
    };
    const auto paths = takeWithParts("A", 6);
    setConnected(false); // every dispatched part stops at the network gate with one line
    for (const Case& c : {Case{true, 5, 0}, Case{true, 3, 2}, Case{false, 7, 3}, Case{false, 10, 0}}) {
        run(engine->setRecording(c.recording, "A", "rec-A"));
        std::vector<UploadTracker::Ticket> tickets;
        for (int i = 0; i < c.inFlight; ++i) {
            tickets.push_back(uploads.increment());
        }
        logs.clear();
        run(engine->dispatchBatch(run(queue->fetchPendingUploads())));
        settle();
        EXPECT_EQ(count("[ProjectService] No network, will not attempt upload"), c.dispatched)
            << c.recording << " " << c.inFlight;
        // Brings the counter back to zero before the tickets go, so that the next case starts from
        // its own number of uploads.
        uploads.reset();
        tickets.clear();
    }
}

// Follows parts through the checks in front of an upload: the announcement, the recording's row,
// its backend id, the backoff and the network gate.
TEST_F(ProjectServiceTest, ScanAnnouncesNewBatchesOnceAndHoldsBackWhatCannotGoYet) {
    const auto paths = takeWithParts("A", 3);
    const auto folder = (recordingsFolder() / "2024-05-01_101010.quorvia").string();
    setConnected(false); // a part that passes every check stops at the network gate with one line
    const auto pending = run(queue->fetchPendingUploads());
    const auto gateLines = [&] {
        return count("[ProjectService] No network, will not attempt upload");
    };

    // An empty pass stays silent; the loop would otherwise fill the log while nothing is waiting.
    run(engine->processPendingUploads({}));
    EXPECT_TRUE(engineLines().empty());
    run(engine->processPendingUploads({pending[0], pending[1]}));
    run(engine->processPendingUploads({pending[1], pending[2]}));
    EXPECT_EQ(count("[ProjectService] Found 2 new uploads in " + folder), 1u);
    run(engine->processPendingUploads({pending[0]}));
    EXPECT_EQ(count("[ProjectService] Found 1 new uploads in " + folder), 1u);
    // The three passes offered 2 + 2 + 1 = 5 parts, and all five came as far as the gate. A part
    // that is no longer announced is still dispatched.
    EXPECT_EQ(gateLines(), 5u);

    // A part of a recording without a queue row, or whose backend recording does not exist yet.
    const auto orphan = queuePart(writeSegment("other", "screen-9.m4s", "x"), "B", 9);
    queueRecording("C", std::nullopt);
    const auto early = queuePart(writeSegment("other", "screen-1.m4s", "x"), "C", 1);
    logs.clear();
    // Both parts are counted in the announcement, but neither gets to the gate. The one without a
    // recording row is reported; the one whose backend recording does not exist yet is skipped
    // without a line, as it merely has to wait.
    run(engine->processPendingUploads({*part(orphan), *part(early)}));
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Found 2 new uploads in " +
                                               (recordingsFolder() / "other").string(),
                                           "[ProjectService] No upload for part screen-9.m4s"));

    // A part in backoff waits for its time; at that time it goes.
    run(queue->fileUploadFailed(paths[0], false));
    // A copy of the row after the failure. Both calls of uploadPart() use it, so the clock is the
    // only thing that changes between them.
    auto backedOff = *part(paths[0]);
    logs.clear();
    run(engine->uploadPart(backedOff, "rec-A"));
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] " + paths[0] + " back off until " +
                                           backedOff.backoffUntil->description()));
    // The failure set the backoff to 60 seconds, and the clock now stands exactly on it. The part
    // has to pass at that instant, not a moment later.
    clock.advance(secondsToDuration(60.0));
    logs.clear();
    run(engine->uploadPart(backedOff, "rec-A"));
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] No network, will not attempt upload"));
    // Parts stopped by the backoff or at the gate must not keep a slot.
    EXPECT_EQ(uploads.activeUploads(), 0);
}

// The rows alone cannot tell a stuck upload from a slow one: both parts stand at `uploading` for
// 120 seconds. The in-flight mark makes the difference, and resetting a running part would upload
// it twice.
TEST_F(ProjectServiceTest, TheStuckUploadPassLeavesAPartWhoseUploadIsStillRunning) {
    const auto paths = takeWithParts("A", 2);
    // Nothing runs this executor until the end of the test, so an upload given to it counts as in
    // flight for as long as needed.
    ManualExecutor uploadTasks; // the upload tasks stay started but unfinished
    auto options = engineOptions();
    options.taskExecutor = &uploadTasks;
    auto slow = ProjectService::create(api, queue, network, m3u8, options);
    run(slow->uploadFragmentUsingSharedPolicy(paths[0], "rec-A", "A", false));
    ASSERT_TRUE(slow->isUploadInFlight(paths[0]));
    run(queue->setFileUploadStatus(paths[0], UploadPartStatus::uploading));
    run(queue->setFileUploadStatus(paths[1], UploadPartStatus::uploading));
    advance(120.0);

    run(slow->recoverStuckUploads());

    EXPECT_EQ(statusOf(paths[0]), UploadPartStatus::uploading);
    EXPECT_EQ(statusOf(paths[1]), UploadPartStatus::pending); // nothing runs for it: really stuck
    // The engine goes first, then the waiting task is run to its end while the executor it sits on
    // still exists.
    slow.reset();
    uploadTasks.runUntilIdle();
}

// Plain integers are enough here, because the tasks run on executors that the test drives itself.
struct CountingDiagnostics final : NetworkUploadDiagnostics {
    int began = 0;
    int ended = 0;
    void beginNetworkUpload() override { ++began; }
    void endNetworkUpload() override { ++ended; }
};

// The slot is taken before the task runs, so it has to come back even when the task finds its
// engine gone. A lost slot would lower the number of parallel uploads for good.
TEST_F(ProjectServiceTest, AnUploadWhoseEngineIsGoneGivesItsSlotBack) {
    const auto paths = takeWithParts("A", 1);
    ManualExecutor uploadTasks;
    CountingDiagnostics diagnostics;
    auto options = engineOptions();
    options.taskExecutor = &uploadTasks;
    options.diagnostics = &diagnostics;
    auto doomed = ProjectService::create(api, queue, network, m3u8, options);

    run(doomed->uploadFragmentUsingSharedPolicy(paths[0], "rec-A", "A", false));
    EXPECT_EQ(uploads.activeUploads(), 1); // counted before the task runs
    EXPECT_TRUE(doomed->isUploadInFlight(paths[0]));
    doomed.reset();
    uploadTasks.runUntilIdle();

    EXPECT_EQ(uploads.activeUploads(), 0);
    // The task stopped before the transfer, so no network upload was reported as begun. The row
    // was not touched either and can be picked up by another engine.
    EXPECT_EQ(diagnostics.began, 0);
    EXPECT_EQ(statusOf(paths[0]), UploadPartStatus::pending);
}

// The limit is more than 600 seconds: at exactly 600 the timer still runs, at 610 it has stopped,
// and by 660 the monitor has ended as well. New activity must bring back both, or later parts
// would wait without anyone looking at the queue.
TEST_F(ProjectServiceTest, InactivityStopsTheTimerAndTheJobUntilTheNextActivity) {
    run(engine->start());
    run(engine->markUploadActivity());
    EXPECT_TRUE(run(engine->isInactivityMonitorRunning()));
    advance(600.0);
    EXPECT_TRUE(run(engine->hasPeriodicTimer()));
    advance(10.0);
    EXPECT_FALSE(run(engine->hasPeriodicTimer()));
    EXPECT_TRUE(logs.contains(LogLevel::debug, "ProjectService",
                              "[ProjectService] No upload activity for 10 minutes, stopping periodic timer"));
    advance(50.0);
    EXPECT_FALSE(run(engine->isInactivityMonitorRunning()));
    EXPECT_TRUE(
        logs.contains(LogLevel::debug, "ProjectService",
                      "[ProjectService] No upload activity for 10 minutes, stopping background processing"));

    run(engine->markUploadActivity());
    EXPECT_TRUE(run(engine->hasPeriodicTimer()));
    EXPECT_TRUE(run(engine->isInactivityMonitorRunning()));
}

// A job that is stopped for inactivity while work remains must say so at error level, with the
// numbers of pending and uploading parts.
TEST_F(ProjectServiceTest, JobCancelledWithPartsLeftReportsTheStateWarning) {
    run(engine->start());
    takeWithParts("A", 1); // signed out: the job keeps passing without uploading
    NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged));
    run(engine->markUploadActivity());
    advance(3.0);
    EXPECT_TRUE(run(engine->hasBackgroundJob()));
    // While signed out a pass does not even announce the part it cannot upload.
    EXPECT_FALSE(logs.containsSubstring("Found"));
    // 22 * 30 = 660 seconds, which goes beyond the ten minutes without activity that end the job.
    for (int i = 0; i < 22; ++i) {
        advance(30.0);
    }
    EXPECT_FALSE(run(engine->hasBackgroundJob()));
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "ProjectService",
                      "[ProjectService] STATE WARNING: Cleanup called but still have 1 pending, 0 uploading"))
        << logs.dump();
}

// Clean-up needs more than 30 seconds of quiet and 60 seconds since the last one. It runs at 40,
// is still too early at 90 and runs again at 100.
TEST_F(ProjectServiceTest, IdleCleanupWaitsForQuietAndKeepsItsSpacing) {
    const Date constructed = now();
    run(engine->start());
    advance(30.0);
    EXPECT_EQ(run(engine->lastIdleCleanupAt()), Date::distantPast()); // not more than 30 s of quiet yet
    advance(10.0);
    EXPECT_EQ(run(engine->lastIdleCleanupAt()), constructed.addingSeconds(40.0));
    // The clean-up works by flushing the session, which the fake counts.
    const auto flushes = session()->flushCount();
    EXPECT_GE(flushes, 1u);
    advance(50.0);
    EXPECT_EQ(run(engine->lastIdleCleanupAt()), constructed.addingSeconds(40.0));
    advance(10.0);
    EXPECT_EQ(run(engine->lastIdleCleanupAt()), constructed.addingSeconds(100.0));

    // An upload in flight holds it back.
    const auto uploading = writeSegment("pkg", "screen-1.m4s", "x");
    queuePart(uploading, "A", 1);
    // The row is marked as uploading and a slot is taken, as with a real transfer. The next
    // clean-up would have been due at 160; at 170 the time still reads 100.
    run(queue->setFileUploadStatus(uploading, UploadPartStatus::uploading));
    auto ticket = uploads.increment();
    advance(70.0);
    EXPECT_EQ(run(engine->lastIdleCleanupAt()), constructed.addingSeconds(100.0));
}

// The job must outlive the signed-out passes: it stays alive without uploading, so that signing in
// is enough to set the waiting part going.
TEST_F(ProjectServiceTest, SignedOutPassesUploadNothingUntilSignIn) {
    run(engine->start());
    const auto paths = takeWithParts("A", 1);
    std::filesystem::remove(paths[0]); // a dispatched part is then refused silently
    run(engine->setRecording(true, "A", "rec-A"));
    NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged));
    advance(3.0);
    advance(3.0);
    EXPECT_FALSE(logs.containsSubstring("new uploads"));
    EXPECT_TRUE(run(engine->hasBackgroundJob()));

    TokenCache::shared()->storeToken(
        "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJ1c2VySWQiOiJ1c2VyLTEifQ.sig"); // {"userId":"user-1"}
    // No queue change is posted after the token is stored. The running job reads the sign-in state
    // anew on its next pass and finds the part within three seconds.
    advance(3.0);
    EXPECT_EQ(count("[ProjectService] Found 1 new uploads in " +
                    (recordingsFolder() / "2024-05-01_101010.quorvia").string()),
              1u);
}

// ---- time-outs and manual retry ---------------------------------------------------------------------------

TEST_F(ProjectServiceTest, FiveTimeoutsInARowCleanUpAtMostOncePerCooldown) {
    run(engine->start());
    settle();
    // One unanswered request and one ticket, so that both the cancelling and the reset of the
    // upload counter can be seen.
    auto held = holdRequests(1);
    auto ticket = uploads.increment();
    for (int i = 0; i < 5; ++i) {
        run(engine->recordUploadTimeout());
    }
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "ProjectService",
                      "[ProjectService] 5 consecutive timeouts detected - triggering URLSession cleanup"));
    EXPECT_EQ(count("[ProjectService] Cancelling 1 stale URLSession tasks due to timeouts"), 1u);
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 0);
    EXPECT_EQ(uploads.activeUploads(), 0);
    EXPECT_EQ(run(engine->policyManager()->fetchesInFlight()), 0u);

    for (int i = 0; i < 5; ++i) {
        run(engine->recordUploadTimeout());
    }
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 5);
    EXPECT_EQ(count("[ProjectService] 5 consecutive timeouts detected - triggering URLSession cleanup"), 1u);
    clock.advance(secondsToDuration(30.0));
    // Thirty seconds later the cooldown is over. The count was kept meanwhile, so a single further
    // time-out makes it 6 and starts the second clean-up, after which it is 0 again.
    run(engine->recordUploadTimeout());
    EXPECT_EQ(count("[ProjectService] 6 consecutive timeouts detected - triggering URLSession cleanup"), 1u);
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 0);
}

// A retry asked for by hand clears counters and, if there is a session, its requests. Before
// start() there is none, so that step is passed over without a line; after it the two held
// requests are cancelled.
TEST_F(ProjectServiceTest, ManualRetryWithoutSessionResetsTheEngineState) {
    for (int i = 0; i < 3; ++i) {
        run(engine->recordUploadTimeout());
    }
    auto ticket = uploads.increment();
    run(engine->resetForManualRetry());
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Clearing stale network state for manual retry"));
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 0);
    EXPECT_EQ(uploads.activeUploads(), 0);

    run(engine->start());
    settle();
    auto held = holdRequests(2);
    logs.clear();
    run(engine->resetForManualRetry());
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Clearing stale network state for manual retry",
                                           "[ProjectService] Cancelling 2 URLSession tasks"));
}

// ---- outcome of a presigned PUT ---------------------------------------------------------------------------

TEST_F(ProjectServiceTest, CompletedUploadRecordsSuccessAndFailuresOfExistingFilesOnly) {
    const auto paths = takeWithParts("A", 3);
    run(engine->completedUpload(ProjectService::UploadOutcome::success(paths[0])));
    EXPECT_EQ(statusOf(paths[0]), UploadPartStatus::uploaded);

    logs.clear();
    // Without a path there is no row to charge, so the error is logged and nothing else happens.
    run(engine->completedUpload(ProjectService::UploadOutcome::failed(UploadError(std::nullopt, 503))));
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Error UploadError(statusCode: 503)"));

    // With the file gone a later attempt could not succeed either. The failure is logged, but the
    // count stays 0 and the part stays pending.
    std::filesystem::remove(paths[1]);
    logs.clear();
    run(engine->completedUpload(ProjectService::UploadOutcome::failed(UploadError(paths[1], 500))));
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Error UploadError(statusCode: 500)"));
    EXPECT_EQ(part(paths[1])->failedUploads, 0);
    EXPECT_EQ(statusOf(paths[1]), UploadPartStatus::pending);

    // Here the file exists, so the failure is counted and the part waits 60 seconds.
    run(engine->completedUpload(ProjectService::UploadOutcome::failed(UploadError(paths[2], 500))));
    EXPECT_EQ(part(paths[2])->failedUploads, 1);
    EXPECT_EQ(part(paths[2])->backoffUntil, now().addingSeconds(60.0));
}

// Both routes have to reject such a reply before looking at status or body, and report the file
// without a status.
TEST_F(ProjectServiceTest, AReplyThatIsNotHttpFailsBothStorageRequestsWithoutStatus) {
    run(engine->start());
    const auto file = writeSegment("p", "screen-1.m4s", "bytes");
    // The body would read as a policy-refresh error (403) if the reply were judged as an HTTP one.
    session()->setResponder([](const FakeHttpSession::Call&) -> FakeHttpSession::Reply {
        return FakeHttpSession::reply(0, "<Error><Code>ExpiredToken</Code></Error>");
    });

    logs.clear();
    auto outcome = run(engine->uploadWithPolicy(file, "http://127.0.0.1:9/bucket", {{"key", "k"}}, {}));
    ASSERT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.failure->filepath(), file);
    EXPECT_FALSE(outcome.failure->statusCode().has_value());
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Policy upload: Invalid response type"));
    // The temporary request body is removed on this path too. fs::is_empty() throws on a missing
    // folder, so the line also shows that the folder had been created.
    EXPECT_TRUE(std::filesystem::is_empty(home / "cache" / "quorvia-uploads"));

    logs.clear();
    outcome = run(engine->uploadToPresignedURL(file, "http://127.0.0.1:9/bucket/k"));
    ASSERT_FALSE(outcome.succeeded());
    EXPECT_EQ(outcome.failure->filepath(), file);
    EXPECT_FALSE(outcome.failure->statusCode().has_value());
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Invalid response type for " + file));
    // One call per route: both requests really went out, so the failures come from judging the
    // reply and not from an earlier check.
    EXPECT_EQ(session()->calls().size(), 2u);
}

} // namespace
} // namespace qv::upload_test
