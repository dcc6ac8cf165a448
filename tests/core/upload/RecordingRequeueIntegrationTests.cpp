// Takes on disk when a damaged queue is replaced, against the fake backend and s3rver with real queue files:
// a take whose link is out keeps its recording and fills it, a take the backend holds complete is not sent
// again, and a take never created at the backend is created as before.

#include "SegmentFileFixture.h"
#include "UploadEngineTestSupport.h"

#include "core/model/ProjectState.h"
#include "core/upload/RecordingRequeue.h"
#include "platform/sqlite/Connection.h"

#include <fstream>
#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FakeBackend;
using test::Reply;
using upload_test::BackendLifecycleTest;
using S = UploadPartStatus;

class RecordingRequeueIntegrationTest : public BackendLifecycleTest {
protected:
    RecordingRequeueIntegrationTest() : BackendLifecycleTest(true) {}

    struct Take {
        std::shared_ptr<ProjectState> state;
        std::string uuid;
        fs::path folder;
        std::vector<std::string> files;
    };

    // A take as the recording controller makes one: the package and its project file, the early creation of
    // the backend recording, two screen and two sound segments queued as they are written, then the stop,
    // which saves the project file (with the backend's ids when the creation succeeded) and queues the
    // activity log.
    Take recordTake() {
        Take take;
        take.state = ProjectState::make(clock, executor);
        const std::string packageName = run(take.state->createProject());
        take.state->setTimestamp(AssetType::screen);
        take.state->setTimestamp(AssetType::audio);
        take.uuid = *take.state->uuid();
        take.folder = recordingsFolder() / packageName;
        run(engine->setRecording(true, take.uuid, std::nullopt));
        run(engine->createRecording(take.state));
        for (int n = 1; n <= 2; ++n) {
            for (const std::string type : {"screen", "audio"}) {
                const fs::path path = take.folder / (type + "-" + std::to_string(n) + ".m4s");
                // Whole segments of two seconds: the re-queue leaves a take with a damaged one alone.
                writeFile(path,
                          type == "screen"
                              ? upload_test::segmentFile(90'000, 3000, 60, upload_test::Durations::perSample)
                              : upload_test::segmentFile(48'000, 1024, 94,
                                                         upload_test::Durations::fragmentDefault));
                run(queue->addUploadPart(path.string(), take.uuid, 2.0, n, type));
                take.files.push_back(path.string());
            }
        }
        run(take.state->save());
        run(engine->setRecording(false, take.uuid, take.state->recordingId()));
        const fs::path csv = take.folder / "mouse_activity.csv";
        writeFile(csv, "t,x,y\n");
        run(queue->addUploadPart(csv.string(), take.uuid, 0.0, 0, "metadata"));
        take.files.push_back(csv.string());
        return take;
    }

    bool driveUntil(const std::function<bool()>& done, int rounds = 60) {
        for (int i = 0; i < rounds; ++i) {
            settle();
            if (done()) {
                return true;
            }
            advance(3.0);
        }
        settle();
        return done();
    }
    std::vector<UploadPart> partsOf(const std::string& uuid) {
        std::vector<UploadPart> result;
        for (auto& row : allParts()) {
            if (row.uuid == uuid) {
                result.push_back(std::move(row));
            }
        }
        return result;
    }
    // Every file of the take and its two markers are uploaded.
    bool uploaded(const Take& take) {
        const auto rows = partsOf(take.uuid);
        return rows.size() == take.files.size() + 2 &&
               std::all_of(rows.begin(), rows.end(),
                           [](const UploadPart& row) { return row.partStatus() == S::uploaded; });
    }
    std::vector<std::string> objects(const std::string& recordingId) {
        return s3->listObjects(s3->bucket(), FakeBackend::keyPrefixFor(recordingId));
    }
    // When storage received each object of the recording.
    std::map<std::string, std::string> uploadTimes(const std::string& recordingId) {
        std::map<std::string, std::string> times;
        for (const auto& key : objects(recordingId)) {
            times[fs::path(key).filename().string()] =
                s3->getObject(s3->bucket(), key)->metadata["x-amz-meta-uploaded-at"];
        }
        return times;
    }
    // The backend's recordings: id, share id and the number of objects storage holds for each.
    std::string describeBackend() {
        std::string text;
        for (const auto& recording : backend->recordings()) {
            text += recording.id + " share " + recording.shareId + ": " +
                    std::to_string(objects(recording.id).size()) + " objects\n";
        }
        return text;
    }
};

TEST_F(RecordingRequeueIntegrationTest, TakesKeepTheirRecordingsAndNothingUploadedIsSentAgain) {
    run(engine->start());
    // Finished: every part and both markers in storage, its files still on disk (the cleanup has not run).
    const Take finished = recordTake();
    ASSERT_TRUE(driveUntil([&] { return uploaded(finished); })) << logs.dump();
    const std::string finishedId = *finished.state->recordingId();

    // In flight: its recording created and its link handed out, but no upload policy for it before the quit.
    backend->scriptAlways(FakeBackend::Route::UploadPolicy, Reply::json(500, {{"message", "unavailable"}}));
    const Take inFlight = recordTake();
    ASSERT_TRUE(inFlight.state->recordingId() && inFlight.state->shareId()) << logs.dump();
    const std::string inFlightId = *inFlight.state->recordingId();
    const std::string inFlightShare = *inFlight.state->shareId();

    // Never created: the backend refused its creation until the queue was lost.
    backend->scriptAlways(FakeBackend::Route::CreateRecording,
                          Reply::json(500, {{"message", "unavailable"}}));
    const Take neverCreated = recordTake();
    settle();
    ASSERT_FALSE(neverCreated.state->recordingId());

    // The program quits (offline, so that its engine winds down without uploading), and the queue is damaged
    // while it is away; the next launch sets it aside, starts a new one and queues the takes on disk again.
    const fs::path queueFile = queue->db().path();
    setConnected(false);
    destroyEngineAndQueue();
    // The program's exit copies the queue's log into its file; here its database manager stays in the
    // process-wide slot until the next queue replaces it, so the copy is made as the last connection would.
    {
        db::Connection connection(queueFile.string(), db::Connection::OpenMode::readWrite,
                                  std::chrono::seconds(5));
        connection.executeScript("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (const auto& file : finished.files) {
        ASSERT_TRUE(fs::exists(file)) << file;
    }
    setConnected(true);
    {
        std::fstream file(queueFile, std::ios::in | std::ios::out | std::ios::binary);
        file << std::string(100, 'x');
    }
    backend->clearScripts(FakeBackend::Route::CreateRecording);
    backend->clearScripts(FakeBackend::Route::UploadPolicy);
    const auto finishedTimes = uploadTimes(finishedId);
    ASSERT_EQ(finishedTimes.size(), 7u) << describeBackend();
    ASSERT_EQ(backend->recordings().size(), 2u) << describeBackend();
    ASSERT_TRUE(objects(inFlightId).empty());
    const std::string before = describeBackend();
    const std::size_t creationsBefore = backend->requestCount(FakeBackend::Route::CreateRecording);
    createQueue();
    ASSERT_TRUE(queue->db().setAside()) << logs.dump();
    createEngine();
    run(engine->start());
    const RequeuedRecordings requeued =
        run(requeueRecordingsOnDisk(queue, recordingsFolder(), blockingExecutor()));
    EXPECT_EQ(requeued.recordings, 3u);

    ASSERT_TRUE(driveUntil([&] {
        return uploaded(finished) && uploaded(inFlight) && uploaded(neverCreated);
    })) << logs.dump();
    const std::string after = describeBackend();

    // The link already handed out fills: the in-flight take's parts are in its own recording.
    EXPECT_EQ(upload(inFlight.uuid)->recordingId, inFlightId);
    EXPECT_EQ(upload(inFlight.uuid)->shareId, inFlightShare);
    EXPECT_EQ(objects(inFlightId).size(), 7u) << before << after;
    EXPECT_TRUE(logs.contains("[ProjectService] handleUnassignedParts adopted recording " + inFlightId +
                              " of " + inFlight.uuid + " from its project.json"));
    // The finished take keeps its recording and none of its segments is sent again. Its markers, which vouch
    // for the segments but not for themselves, and its activity log are sent again, each replacing itself.
    EXPECT_EQ(upload(finished.uuid)->recordingId, finishedId);
    const auto finishedTimesAfter = uploadTimes(finishedId);
    ASSERT_EQ(finishedTimesAfter.size(), 7u) << after;
    for (const auto& file : finished.files) {
        const std::string name = fs::path(file).filename().string();
        if (name.ends_with(".m4s")) {
            EXPECT_EQ(finishedTimesAfter.at(name), finishedTimes.at(name)) << name << " was uploaded again";
        }
    }
    // Only the take never created gets a recording of its own.
    EXPECT_EQ(backend->requestCount(FakeBackend::Route::CreateRecording), creationsBefore + 1);
    ASSERT_EQ(backend->recordings().size(), 3u) << after;
    const std::string createdId = *upload(neverCreated.uuid)->recordingId;
    EXPECT_NE(createdId, finishedId);
    EXPECT_NE(createdId, inFlightId);
    EXPECT_EQ(objects(createdId).size(), 7u) << after;

    // The finished uploads leave the disk as usual, the finished take's with them.
    advance(300.0);
    settle();
    for (const Take* take : {&finished, &inFlight, &neverCreated}) {
        for (const auto& file : take->files) {
            EXPECT_FALSE(fs::exists(file)) << file;
        }
    }
}

} // namespace
} // namespace qv
