// The backend recording of a take: the early road, the assignment passes, retry with backoff, the give-up
// after ten failures, and the guard that keeps one take from getting a second backend recording.

#include "UploadEngineTestSupport.h"

#include "core/model/ProjectState.h"
#include "core/upload/CreateRecordingRetryTracker.h"
#include "core/upload/UploadUUIDTracker.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FakeBackend;
using test::Reply;
using upload_test::BackendLifecycleTest;
using upload_test::PartRow;
using upload_test::screenTake;
using S = UploadPartStatus;

// Runs the creation of backend recordings against a fake backend. A test puts upload and part rows
// in the queue, scripts the backend's replies, offers a description or a live ProjectState to the
// engine, then reads the outcome from the counted requests, the stored rows, the retry tracker and
// the log. The retry tracker keeps failure counts and backoff times by uuid, while the uuid
// tracker marks takes whose creation is under way, so an ended attempt must leave no mark. Rows
// and scripts have to be in place before the offer, since the outcome depends on both.
constexpr const char* kPackage = "2025-01-01_120000.quorvia";

// SetUp makes the package folder that the default take names. A description naming a folder that
// is not on disk ends in removal from the queue, so tests of the other roads must use kPackage or
// make their own package.
class RecordingCreationTests : public BackendLifecycleTest {
protected:
    ProjectJson take = screenTake("REC-1", kPackage);

    void SetUp() override {
        BackendLifecycleTest::SetUp();
        package(kPackage);
        // The fake backend lists this workspace unless a test replaces the list, so it survives
        // the workspace check and reaches the created recording.
        take.workspaceId = "ws-personal";
    }
    // Writes the rows directly, without going through the engine. The uuid must be set, as it is
    // dereferenced. Part paths lie under kPackage whatever package the description names; parts =
    // 3 gives REC-1-screen-1.m4s to REC-1-screen-3.m4s with sequences 1 to 3.
    void queueTake(const ProjectJson& description, int parts = 1) {
        insertUpload(*description.uuid, encodeProjectJson(description));
        for (int n = 1; n <= parts; ++n) {
            insertPart(PartRow{.filepath = (recordingsFolder() / kPackage /
                                            (*description.uuid + "-screen-" + std::to_string(n) + ".m4s"))
                                               .string(),
                               .uuid = *description.uuid,
                               .sequence = n});
        }
    }
    // Returns once the whole offer has ended, so it cannot be used for an offer whose backend
    // reply is being held back.
    void create(const ProjectJson& description) { run(engine->createRecording(description)); }
    // Counts requests that reached the backend, refused ones included; an offer stopped earlier by
    // the backoff or the mark adds nothing.
    std::size_t creates() const { return backend->requestCount(FakeBackend::Route::CreateRecording); }
    std::int64_t failures(const std::string& uuid) {
        return run(engine->createRecordingTracker()->failedAttempts(uuid));
    }
    // Moves time just past the recording's backoffUntil (its jitter is random); returns the wait.
    double advanceToBackoff(const std::string& uuid) {
        const auto until = run(engine->createRecordingTracker()->backoffUntil(uuid));
        EXPECT_TRUE(until.has_value());
        // EXPECT_TRUE does not end the function, so the fallback keeps a missing backoff from
        // being dereferenced.
        const double wait = until ? until->timeIntervalSince(now()) : 0.0;
        // The extra millisecond puts the clock past the end of the backoff and not exactly on it.
        // It is left out of the returned wait, so callers can check the bare delay.
        advance(wait + 0.001);
        return wait;
    }
};

TEST_F(RecordingCreationTests, TheQueueRoadStoresTheBackendIdsAndKnownWorkspace) {
    queueTake(take);
    create(take);
    const auto created = backendRecording("REC-1");
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->workspaceId, "ws-personal");
    const auto row = upload("REC-1");
    EXPECT_EQ(row->recordingId, created->id);
    EXPECT_EQ(row->shareId, created->shareId);
    EXPECT_TRUE(logs.contains("[ProjectService] Recording created with share ID: " + created->shareId));
    // A success at the first try leaves neither a retry state nor a mark behind.
    EXPECT_FALSE(engine->createRecordingTracker()->retryState("REC-1").has_value());
    EXPECT_TRUE(engine->uuidTracker()->uuids().empty());
}

TEST_F(RecordingCreationTests, AWorkspaceTheUserLeftIsDroppedAndAnUnknownListKeepsIt) {
    struct Case {
        const char* what;
        std::optional<std::string> workspace;
        std::function<void(FakeBackend&)> script;
        // Empty means that the request must not carry the workspace_id key at all.
        std::optional<std::string> sent;
        const char* log;
    };
    const Case cases[] = {
        {"left workspace", "ws-gone", [](FakeBackend&) {}, std::nullopt,
         "[ProjectService] workspace check: ws-gone, invalid removing."},
        {"no workspace", std::nullopt, [](FakeBackend&) {}, std::nullopt,
         "[ProjectService] workspace check: nil, invalid removing."},
        {"empty list", "ws-personal", [](FakeBackend& b) { b.setWorkspaces({}); }, std::nullopt,
         "[ProjectService] workspace check: ws-personal, invalid removing."},
        {"list unavailable", "ws-personal",
         [](FakeBackend& b) {
             // Answers one request only. A failed lookup says nothing about membership, so the
             // workspace is sent as it stands.
             b.script(FakeBackend::Route::Workspaces, Reply::json(500, {{"message", "down"}}));
         },
         "ws-personal", "[ProjectService] failed to check workspaces "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the list for each case, as the empty-list case replaces it.
        backend->setWorkspaces({{"ws-personal", "Personal", "personal", ""}});
        c.script(*backend);
        // A new uuid for each case, REC-1 to REC-4: a take that already has its backend recording
        // would send no further request, and lastRequest would show the previous case's body.
        auto description = screenTake("REC-" + std::to_string(++n), kPackage);
        description.workspaceId = c.workspace;
        queueTake(description);
        logs.clear();
        create(description);
        const auto body = backend->lastRequest(FakeBackend::Route::CreateRecording).json();
        if (c.sent) {
            EXPECT_EQ(body.value("workspace_id", ""), *c.sent);
        } else {
            // Checks for the key itself, since reading it with a default would not tell a missing
            // workspace from an empty one.
            EXPECT_FALSE(body.contains("workspace_id")) << body.dump();
        }
        EXPECT_TRUE(logs.containsSubstring(c.log)) << logs.dump();
    }
}

TEST_F(RecordingCreationTests, FailuresBackOffExponentiallyAndASuccessClearsTheCount) {
    queueTake(take);
    // Each scripted reply serves one request, so the first three creations fail and the fourth
    // gets the backend's normal answer.
    for (int i = 0; i < 3; ++i) {
        backend->script(FakeBackend::Route::CreateRecording, Reply::json(500, {{"message", "busy"}}));
    }
    create(take);
    EXPECT_EQ(failures("REC-1"), 1);
    EXPECT_TRUE(upload("REC-1").has_value()); // the row is written before the call, without ids
    EXPECT_FALSE(upload("REC-1")->recordingId.has_value());

    // Offered again inside the backoff: no call.
    create(take);
    EXPECT_EQ(creates(), 1u);
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] createRecording REC-1 backing off until "));

    const double first = advanceToBackoff("REC-1");
    // The base delay is 2 seconds with up to a tenth added as jitter, so 2.0 to 2.2. The second
    // failure doubles it to 4.0 to 4.4.
    EXPECT_GE(first, 2.0);
    EXPECT_LE(first, 2.2);
    create(take);
    EXPECT_EQ(creates(), 2u);
    const double second = advanceToBackoff("REC-1");
    EXPECT_GE(second, 4.0);
    EXPECT_LE(second, 4.4);
    create(take);
    // Four offers have been made by now, but the one inside the backoff was not counted as a
    // failure.
    EXPECT_EQ(failures("REC-1"), 3);
    // Read before time moves on, because the log line must name this very moment.
    const auto until = run(engine->createRecordingTracker()->backoffUntil("REC-1"));
    EXPECT_TRUE(
        logs.contains("[ProjectService] createRecording REC-1 will retry after backoff (attempt 3/10), "
                      "backoff until " +
                      until->description()))
        << logs.dump();

    advanceToBackoff("REC-1");
    create(take);
    EXPECT_EQ(creates(), 4u);
    EXPECT_TRUE(upload("REC-1")->recordingId.has_value());
    EXPECT_FALSE(engine->createRecordingTracker()->retryState("REC-1").has_value());
    EXPECT_TRUE(engine->uuidTracker()->uuids().empty());
}

TEST_F(RecordingCreationTests, TheTenthFailureFailsEveryPartAndARetryStartsFresh) {
    queueTake(take, 3);
    // Stays in force until clearScripts, unlike a single scripted reply.
    backend->scriptAlways(FakeBackend::Route::CreateRecording, Reply::json(500, {{"message", "down"}}));
    for (int attempt = 1; attempt <= 10; ++attempt) {
        create(take);
        // The tenth failure gives up and drops the retry state, so there is no backoff left to
        // wait for.
        if (attempt < 10) {
            const double wait = advanceToBackoff("REC-1");
            // The lower bound doubles from 2 seconds and is capped at 300: attempt 8 waits at
            // least 256, while attempt 9 would reach 512 and is held to 300. Jitter can only
            // lengthen the wait here.
            EXPECT_GE(wait, std::min(300.0, 2.0 * (1 << (attempt - 1))));
        }
    }
    EXPECT_EQ(creates(), 10u);
    for (const auto& row : allParts()) {
        EXPECT_EQ(row.partStatus(), S::failed) << row.filepath;
    }
    EXPECT_TRUE(logs.contains(LogLevel::error, "ProjectService",
                              "[ProjectService] createRecording REC-1 permanently failed after 10 attempts"));
    EXPECT_FALSE(engine->createRecordingTracker()->retryState("REC-1").has_value());

    // The uploads window's retry sets the parts back to pending; the next offer is attempted at once.
    run(queue->retryFailedRecording("REC-1"));
    backend->clearScripts(FakeBackend::Route::CreateRecording);
    create(take);
    // Time was not advanced after the tenth failure, so this eleventh request shows that no old
    // backoff or count holds the take back.
    EXPECT_EQ(creates(), 11u);
    EXPECT_TRUE(upload("REC-1")->recordingId.has_value());
}

TEST_F(RecordingCreationTests, AMissingPackageRemovesTheRecordingFromTheQueueWithoutABackendCall) {
    auto gone = screenTake("REC-9", "2024-01-01_000000.quorvia");
    // The part paths still point into kPackage, which exists, so it is the package named in the
    // description that decides.
    queueTake(gone, 2);
    create(gone);
    EXPECT_EQ(creates(), 0u);
    EXPECT_FALSE(upload("REC-9").has_value());
    EXPECT_TRUE(allParts().empty());
    EXPECT_TRUE(engine->uuidTracker()->uuids().empty()); // the mark is released on this exit too
}

TEST_F(RecordingCreationTests, AnUnusableDescriptionFailsThePartsWithoutABackendCall) {
    auto broken = take;
    // A description without a client cannot be used for a creation. Waiting would not mend it, so
    // the parts fail at once instead of entering the backoff.
    broken.client.reset();
    queueTake(broken, 2); // the package has no project.json to repair it from
    create(broken);
    EXPECT_EQ(creates(), 0u);
    for (const auto& row : allParts()) {
        EXPECT_EQ(row.partStatus(), S::failed);
    }
    EXPECT_TRUE(logs.contains("[ProjectService] createRecording invalid ProjectJSON."));
    EXPECT_TRUE(engine->uuidTracker()->uuids().empty());
}

TEST_F(RecordingCreationTests, ASecondOfferWhileTheFirstWaitsForTheBackendEndsSilently) {
    queueTake(take);
    auto gate = std::make_shared<test::HoldGate>();
    backend->setGate(FakeBackend::Route::CreateRecording, gate);
    // Spawned and not run to its end, because the gate keeps this offer waiting for its reply.
    auto first = spawn(executor, engine->createRecording(take));
    // The second offer must start after the first request has arrived at the backend, or the two
    // would not overlap.
    ASSERT_TRUE(pumpUntil([&] { return gate->held() == 1; }));

    logs.clear();
    run(engine->createRecording(take));
    // Compares the whole log: the second offer stops at the first one's mark, without an error or
    // a further message.
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{"[ProjectService] attempting createRecording"}));
    EXPECT_EQ(failures("REC-1"), 0);

    gate->release();
    ASSERT_TRUE(pumpUntil([&] { return first.isDone(); }));
    const auto ids = upload("REC-1");
    ASSERT_TRUE(ids->recordingId.has_value());

    // An offer made from a stale read of the row (before the ids were stored) creates nothing more and keeps
    // the stored ids.
    create(take);
    // The test's own description still has no ids, so the check has to rest on the stored row and
    // not on what the caller passes in.
    EXPECT_EQ(creates(), 1u);
    EXPECT_EQ(upload("REC-1")->recordingId, ids->recordingId);
    EXPECT_EQ(upload("REC-1")->shareId, ids->shareId);
    EXPECT_TRUE(logs.containsSubstring("already has recording " + *ids->recordingId));
}

TEST_F(RecordingCreationTests, TheEarlyRoadFillsTheLiveStateAndCountsNothing) {
    auto state = ProjectState::make(clock, executor);
    const std::string packageName = run(state->createProject());
    state->setTimestamp(AssetType::screen);
    state->setWorkspaceId(std::string("ws-personal"));
    const std::string uuid = *state->uuid();
    // The engine knows the live take without a recording id at first; a successful creation must
    // fill it in.
    run(engine->setRecording(true, uuid, std::nullopt));

    backend->script(FakeBackend::Route::CreateRecording, Reply::json(500, {{"message", "busy"}}));
    run(engine->createRecording(state));
    // The early road leaves the retry tracker alone, so its failure neither uses up one of the ten
    // attempts nor starts a backoff. The call below can therefore go out without advancing time.
    EXPECT_EQ(failures(uuid), 0);
    EXPECT_FALSE(state->recordingId().has_value());
    // The row outlives the failed call, which lets the queue road create the recording later.
    EXPECT_TRUE(upload(uuid).has_value());
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] createRecordingWithJson: "));
    EXPECT_TRUE(engine->uuidTracker()->uuids().empty());

    run(engine->createRecording(state));
    const auto created = backendRecording(uuid);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(state->recordingId(), created->id);
    EXPECT_EQ(state->shareId(), created->shareId);
    EXPECT_EQ(state->client(), "mac");
    EXPECT_EQ(upload(uuid)->recordingId, created->id);
    EXPECT_EQ(run(engine->recordingState()), ProjectService::State::recording(uuid, created->id));
    EXPECT_TRUE(engine->uuidTracker()->uuids().empty());
    EXPECT_EQ(packageName, *state->packageName());
}

// Three rows are queued: REC-1 is pending, REC-DONE has its only part uploaded, and REC-BAD is
// pending with unreadable text. The pass counts 2 uploads, as REC-DONE drops out before its
// description matters, and sends one request, for REC-1.
TEST_F(RecordingCreationTests, AssignmentPassesOfferOnlyRecordingsThatStillUpload) {
    queueTake(take);
    auto done = screenTake("REC-DONE", kPackage);
    insertUpload("REC-DONE", encodeProjectJson(done));
    insertPart(PartRow{.filepath = "/x/done.m4s", .uuid = "REC-DONE", .status = S::uploaded});
    insertUpload("REC-BAD", "not json");
    insertPart(PartRow{.filepath = "/x/bad.m4s", .uuid = "REC-BAD"});

    run(engine->assignRecordingId());
    EXPECT_TRUE(upload("REC-1")->recordingId.has_value());
    EXPECT_FALSE(upload("REC-DONE")->recordingId.has_value());
    EXPECT_EQ(statusOf("/x/bad.m4s"), S::failed);
    EXPECT_EQ(creates(), 1u);
    EXPECT_TRUE(logs.contains("[ProjectService] assignRecordingId: Processing 2 uploads"));
    EXPECT_TRUE(
        logs.contains("[ProjectService] assignRecordingId: Invalid JSON for REC-BAD - marking as failed"));

    // The take being recorded: a row whose parts are all uploading is skipped.
    auto current = screenTake("REC-NOW", kPackage);
    insertUpload("REC-NOW", encodeProjectJson(current));
    insertPart(PartRow{.filepath = "/x/now.m4s", .uuid = "REC-NOW", .status = S::uploading});
    run(engine->assignCurrentRecordingId("REC-NOW"));
    EXPECT_TRUE(logs.contains("[ProjectService] Skipping as no parts: REC-NOW"));
    EXPECT_EQ(creates(), 1u);
}

TEST_F(RecordingCreationTests, LostQueueRowsAreRebuiltFromTheProjectFileOrThePartsFail) {
    const auto withFile = package("2025-02-01_100000.quorvia");
    const std::string text = encodeProjectJson(screenTake("REC-A", "2025-02-01_100000.quorvia"));
    writeFile(withFile / "project.json", text);
    // Parts without an upload row are what the pass looks for; REC-A and REC-B are such cases.
    insertPart(PartRow{.filepath = (withFile / "screen-1.m4s").string(), .uuid = "REC-A"});
    insertPart(PartRow{.filepath = (withFile / "screen-2.m4s").string(), .uuid = "REC-A", .sequence = 2});
    const auto without = recordingsFolder() / "2025-02-02_100000.quorvia"; // the package is gone
    insertPart(PartRow{.filepath = (without / "screen-1.m4s").string(), .uuid = "REC-B"});
    insertUpload("REC-C", "{}");
    insertPart(PartRow{.filepath = "/elsewhere/screen-1.m4s", .uuid = "REC-C"});

    run(engine->handleUnassignedParts());
    EXPECT_EQ(upload("REC-A")->projectJson, text); // the text as read
    // REC-A has two orphaned parts but is rebuilt once, as the pass works by recording and not by
    // part.
    EXPECT_EQ(logs.count("[ProjectService] handleUnassignedParts added to DB REC-A"), 1u);
    EXPECT_EQ(statusOf((without / "screen-1.m4s").string()), S::failed);
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "ProjectService",
                      "[ProjectService] handleUnassignedParts: Could not load project.json for REC-B, "
                      "marking as failed"));
    EXPECT_EQ(upload("REC-C")->projectJson, "{}"); // a recording with a row is left alone
    EXPECT_EQ(statusOf("/elsewhere/screen-1.m4s"), S::pending);
    EXPECT_FALSE(fs::exists(without)); // reading its project file did not bring the package back

    // The take being recorded is never touched.
    insertPart(PartRow{.filepath = "/x/screen-1.m4s", .uuid = "REC-LIVE"});
    // Nothing under /x holds a project file, so without this state the part would be failed just
    // as REC-B's was.
    run(engine->setRecording(true, std::string("REC-LIVE"), std::nullopt));
    run(engine->handleUnassignedParts());
    run(engine->setRecording(false, std::nullopt, std::nullopt));
    EXPECT_EQ(statusOf("/x/screen-1.m4s"), S::pending);
}

TEST_F(RecordingCreationTests, DeletingATakeAsksTheBackendBeforeTheDisk) {
    queueTake(take);
    create(take);
    const auto recordingId = *upload("REC-1")->recordingId;

    backend->script(FakeBackend::Route::DeleteRecording, Reply::json(500, {{"message", "down"}}));
    run(engine->tryDeleteRecording("REC-1", recordingId, std::string(kPackage)));
    // The queue row goes even when the backend refuses, so a take being deleted is not uploaded
    // any further.
    EXPECT_FALSE(upload("REC-1").has_value());
    EXPECT_TRUE(fs::exists(recordingsFolder() / kPackage)); // the backend refused: the disk is left alone
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] tryDeleteRecording "));

    // The row is already gone, so the repeat works from the ids and package name passed in. The
    // single scripted refusal is used up, and this request succeeds.
    run(engine->tryDeleteRecording("REC-1", recordingId, std::string(kPackage)));
    EXPECT_EQ(backend->requestCount(FakeBackend::Route::DeleteRecording), 2u);
    EXPECT_TRUE(backend->recording(recordingId)->gone);
    EXPECT_FALSE(fs::exists(recordingsFolder() / kPackage));
}

} // namespace
} // namespace qv
