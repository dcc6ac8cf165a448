// A recording whose parts failed for good, retried from the uploads window: the real engine takes the parts
// up again and uploads them to the local S3 through the fake backend's policies.

#include "uploads/UploadsWorld.h"

#include <gtest/gtest.h>

namespace qv::uploads_test {
namespace {

using S = UploadPartStatus;

class UploadsRetryTest : public UploadsWorld {
protected:
    UploadsRetryTest() : UploadsWorld(true) {}

    // Lets the engine work, moving the clock on whenever it goes quiet, until `done` holds.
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
};

TEST_F(UploadsRetryTest, AFailedRecordingRetriedFromTheWindowReachesStorage) {
    const std::string recordingId = backendRecording();
    queueRecording("REC-1", recordingId);
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        bytes += "screen-segment-" + std::to_string(i) + ";";
    }
    const std::string file = writeSegment("2026-12-14_150000.quorvia", "screen-1.m4s", bytes);
    insertPart({.filepath = file,
                .uuid = "REC-1",
                .type = "screen",
                .sequence = 1,
                .status = S::failed,
                .failedUploads = SQLiteService::kFailureLimit});

    run(engine->start());
    ASSERT_FALSE(driveUntil([&] { return statusOf(file) != S::failed; }, 5)) << "a failed part stays failed";
    perform(model->loadAll());
    ASSERT_EQ(model->failedRecordings.get().size(), 1u);
    EXPECT_EQ(model->failedRecordings.get()[0].shareId, "share-" + recordingId);

    perform(model->retryRecording("REC-1"));
    ASSERT_TRUE(driveUntil([&] { return statusOf(file) == S::uploaded; })) << logs.dump();

    const auto object =
        s3->getObject(s3->bucket(), test::FakeBackend::keyPrefixFor(recordingId) + "screen-1.m4s");
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->body, bytes);
    perform(model->loadAll());
    EXPECT_TRUE(model->failedRecordings.get().empty());
    EXPECT_FALSE(model->errorMessage.get());
}

} // namespace
} // namespace qv::uploads_test
