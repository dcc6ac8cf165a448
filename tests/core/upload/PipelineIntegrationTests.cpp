// A whole take through the upload engine, end to end against the fake backend and s3rver with a real queue
// file: the recording is created, every part reaches storage with its metadata, the final markers are written
// and uploaded, and the finished recording leaves the disk. Then the same with faults: creation failing a few
// times, storage gone mid-take, and the process restarting with parts pending.

#include "UploadEngineTestSupport.h"

#include "core/model/ProjectState.h"

#include <fstream>
#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FakeBackend;
using test::Reply;
using upload_test::BackendLifecycleTest;
using S = UploadPartStatus;

class PipelineTest : public BackendLifecycleTest {
protected:
    PipelineTest() : BackendLifecycleTest(true) {}

    struct Take {
        std::shared_ptr<ProjectState> state;
        std::string uuid;
        std::string packageName;
        fs::path folder;
    };

    // A take as the recording controller starts it: the package with its project file, the stream stamps, the
    // engine told the take is live.
    Take startTake() {
        Take take;
        take.state = ProjectState::make(clock, executor);
        take.packageName = run(take.state->createProject());
        take.state->setTimestamp(AssetType::screen);
        take.state->setTimestamp(AssetType::audio);
        run(take.state->save());
        take.uuid = *take.state->uuid();
        take.folder = recordingsFolder() / take.packageName;
        run(engine->setRecording(true, take.uuid, std::nullopt));
        return take;
    }
    // A segment file written and registered in the queue as the recorders do.
    std::string segment(const Take& take, const std::string& type, std::int64_t n) {
        const std::string ext = type == "audio" ? ".m4a" : ".m4s";
        const fs::path path = take.folder / (type + "-" + std::to_string(n) + ext);
        writeFile(path, content(type, n));
        EXPECT_EQ(run(queue->addUploadPart(path.string(), take.uuid, 2.0, n, type)),
                  SQLiteService::AddUploadPartOutcome::queued);
        return path.string();
    }
    static std::string content(const std::string& type, std::int64_t n) {
        std::string bytes;
        for (int i = 0; i < 512; ++i) {
            bytes += type + "-" + std::to_string(n) + ";";
        }
        return bytes;
    }
    void stopTake(const Take& take) {
        run(engine->setRecording(false, take.uuid,
                                 run(engine->recordingState()).recordingValues()->recordingId));
    }

    // Lets the engine work, moving the clock on by the background job's pause whenever it goes quiet, until
    // `done` holds; false when it does not within `rounds` pauses.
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
    bool all(const std::string& uuid, S status, std::size_t count) {
        const auto rows = partsOf(uuid);
        return rows.size() == count && std::all_of(rows.begin(), rows.end(), [&](const UploadPart& row) {
                   return row.partStatus() == status;
               });
    }
    std::string keyOf(const std::string& recordingId, const std::string& name) {
        return FakeBackend::keyPrefixFor(recordingId) + name;
    }
    std::optional<test::S3ObjectInfo> object(const std::string& recordingId, const std::string& name) {
        return s3->getObject(s3->bucket(), keyOf(recordingId, name));
    }
    std::string recordingIdOf(const std::string& uuid) {
        const auto row = upload(uuid);
        return row && row->recordingId ? *row->recordingId : std::string();
    }
};

TEST_F(PipelineTest, ATakeIsCreatedUploadedMarkedAndCleanedUp) {
    run(engine->start());
    Take take = startTake();
    run(engine->createRecording(take.state)); // the early road, once every stream has its stamp
    const std::string recordingId = recordingIdOf(take.uuid);
    ASSERT_FALSE(recordingId.empty()) << logs.dump();
    EXPECT_EQ(take.state->recordingId(), recordingId);

    std::vector<std::string> files;
    for (int n = 1; n <= 3; ++n) {
        files.push_back(segment(take, "screen", n));
        files.push_back(segment(take, "audio", n));
    }
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 6); })) << logs.dump();

    stopTake(take);
    const auto csv = writeFile(take.folder / "keyboard_activity.csv", "t,key\n");
    run(queue->addUploadPart(csv, take.uuid, std::nullopt, 1, "metadata"));
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 9); })) << logs.dump();

    // Storage holds every part under the recording, with its timeline metadata, and the two markers.
    const auto keys = s3->listObjects(s3->bucket(), FakeBackend::keyPrefixFor(recordingId));
    EXPECT_EQ(keys.size(), 9u) << ::testing::PrintToString(keys);
    auto second = object(recordingId, "screen-2.m4s");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, content("screen", 2));
    EXPECT_EQ(second->metadata["x-amz-meta-part-name"], "screen-2.m4s");
    EXPECT_EQ(second->metadata["x-amz-meta-fragment-start"], "2.0");
    EXPECT_EQ(second->metadata["x-amz-meta-fragment-duration"], "2.0");
    EXPECT_FALSE(second->metadata["x-amz-meta-uploaded-at"].empty());
    EXPECT_EQ(object(recordingId, "final-screen.json")->body, "{ \"expectedParts\": 3 }");
    EXPECT_EQ(object(recordingId, "final-audio.json")->body, "{ \"expectedParts\": 3 }");
    EXPECT_EQ(object(recordingId, "keyboard_activity.csv")->body, "t,key\n");
    EXPECT_EQ(backend->recordings().size(), 1u);

    // The periodic cleanup removes the uploaded files; the package folder and its project file stay.
    advance(300.0);
    settle();
    EXPECT_TRUE(all(take.uuid, S::removed, 9)) << logs.dump();
    for (const auto& file : files) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    EXPECT_FALSE(fs::exists(take.folder / "final-screen.json"));
    EXPECT_TRUE(fs::exists(take.folder / "project.json"));
    EXPECT_TRUE(logs.contains("[ProjectService] Cleanup for " + take.uuid +
                              ": removed 9, skipped 0, already removed 0, failed 0"));
}

TEST_F(PipelineTest, ACreationThatFailsAFewTimesBacksOffAndTheTakeStillArrives) {
    for (int i = 0; i < 3; ++i) {
        backend->script(FakeBackend::Route::CreateRecording, Reply::json(500, {{"message", "unavailable"}}));
    }
    run(engine->start());
    Take take = startTake();
    run(engine->createRecording(take.state)); // the early attempt fails and counts nothing
    EXPECT_TRUE(recordingIdOf(take.uuid).empty());
    segment(take, "screen", 1);
    segment(take, "screen", 2);

    // The passes during the take offer the recording again, spaced by the backoff, until it exists.
    ASSERT_TRUE(driveUntil([&] { return !recordingIdOf(take.uuid).empty(); })) << logs.dump();
    EXPECT_EQ(backend->requestCount(FakeBackend::Route::CreateRecording), 4u);
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] createRecording " + take.uuid +
                                       " will retry after backoff (attempt 2/10)"));
    EXPECT_TRUE(
        logs.containsSubstring("[ProjectService] createRecording " + take.uuid + " backing off until "));

    segment(take, "screen", 3);
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 3); })) << logs.dump();
    stopTake(take);
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 4); })) << logs.dump();
    const std::string recordingId = recordingIdOf(take.uuid);
    EXPECT_EQ(s3->listObjects(s3->bucket(), FakeBackend::keyPrefixFor(recordingId)).size(), 4u);
    EXPECT_EQ(backend->recordings().size(), 1u);
}

TEST_F(PipelineTest, StorageGoneMidTakeLosesNothingAndUploadsNothingTwice) {
    run(engine->start());
    Take take = startTake();
    run(engine->createRecording(take.state));
    const std::string recordingId = recordingIdOf(take.uuid);
    ASSERT_FALSE(recordingId.empty());
    segment(take, "screen", 1);
    segment(take, "screen", 2);
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 2); })) << logs.dump();
    std::map<std::string, std::string> firstUploads;
    for (const char* name : {"screen-1.m4s", "screen-2.m4s"}) {
        firstUploads[name] = object(recordingId, name)->metadata["x-amz-meta-uploaded-at"];
    }

    s3->stop();
    const auto third = segment(take, "screen", 3);
    const auto fourth = segment(take, "screen", 4);
    ASSERT_TRUE(driveUntil([&] {
        return part(third)->failedUploads >= 1 && part(fourth)->failedUploads >= 1;
    })) << logs.dump();
    EXPECT_EQ(statusOf(third), S::pending); // waiting for its backoff, not given up
    EXPECT_TRUE(fs::exists(third));

    s3->start();
    advance(70.0); // past the first backoff (60 s plus up to a tenth)
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 4); })) << logs.dump();
    stopTake(take);
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 5); })) << logs.dump();

    EXPECT_EQ(s3->listObjects(s3->bucket(), FakeBackend::keyPrefixFor(recordingId)).size(), 5u);
    EXPECT_EQ(object(recordingId, "screen-4.m4s")->body, content("screen", 4));
    EXPECT_EQ(object(recordingId, "final-screen.json")->body, "{ \"expectedParts\": 4 }");
    for (const auto& [name, uploadedAt] : firstUploads) {
        EXPECT_EQ(object(recordingId, name)->metadata["x-amz-meta-uploaded-at"], uploadedAt) << name;
    }
}

TEST_F(PipelineTest, AfterARestartTheQueueResumesWhereItStopped) {
    run(engine->start());
    Take take = startTake();
    run(engine->createRecording(take.state));
    const std::string recordingId = recordingIdOf(take.uuid);
    ASSERT_FALSE(recordingId.empty());
    segment(take, "screen", 1);
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 1); })) << logs.dump();

    // The network goes away, two more parts wait in the queue, the take stops, and the process quits.
    setConnected(false);
    const auto second = segment(take, "screen", 2);
    segment(take, "screen", 3);
    stopTake(take);
    settle();
    EXPECT_EQ(statusOf(second), S::pending);
    destroyEngineAndQueue();

    // Next launch, online again: a new queue over the same file and a new engine.
    setConnected(true);
    createQueue();
    createEngine();
    EXPECT_EQ(partsOf(take.uuid).size(), 3u);
    run(engine->start());
    ASSERT_TRUE(driveUntil([&] { return all(take.uuid, S::uploaded, 4); })) << logs.dump();

    const auto keys = s3->listObjects(s3->bucket(), FakeBackend::keyPrefixFor(recordingId));
    EXPECT_EQ(keys.size(), 4u) << ::testing::PrintToString(keys);
    EXPECT_EQ(object(recordingId, "screen-3.m4s")->metadata["x-amz-meta-fragment-start"], "4.0");
    EXPECT_EQ(object(recordingId, "final-screen.json")->body, "{ \"expectedParts\": 3 }");
    EXPECT_EQ(backend->recordings().size(), 1u);
}

} // namespace
} // namespace qv
