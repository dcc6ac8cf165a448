// Storage refusing every upload of a recording, as the user meets it in the uploads window: its parts show as
// delayed with "Retry Delayed" offered, then as failed with "Retry"; the segment files stay on disk
// throughout, and once storage takes uploads again a retry from the window sends every one of them.

#include "core/queue/UploadQueueNotifications.h"
#include "platform/base/NotificationCenter.h"
#include "uploads/InProgressView.h"
#include "uploads/UploadsWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace qv::uploads_test {
namespace {

using S = UploadPartStatus;
using test::Reply;
using test::ScriptedStorage;

struct Refusal {
    const char* name;
    int status;
    const char* code;
};

class StorageRefusalTest : public UploadsWorld, public ::testing::WithParamInterface<Refusal> {
protected:
    StorageRefusalTest() : UploadsWorld(true, upload_test::Storage::scripted) {}

    // Lets the engine work, moving the clock on by `step` seconds whenever it goes quiet, until `done` holds;
    // `eachRound` runs before each round's work.
    bool driveUntil(const std::function<bool()>& done, double step,
                    const std::function<void()>& eachRound = {}) {
        for (int i = 0; i < 80; ++i) {
            if (eachRound) {
                eachRound();
            }
            settle();
            if (done()) {
                return true;
            }
            advance(step);
        }
        settle();
        return done();
    }
};

TEST_P(StorageRefusalTest, PartsShowDelayedThenFailedKeepTheirFilesAndARetryUploadsThem) {
    const Refusal refusal = GetParam();
    const std::string recordingId = backendRecording();
    queueRecording("REC-1", recordingId);
    std::vector<std::string> files;
    for (int sequence = 1; sequence <= 2; ++sequence) {
        const std::string name = "screen-" + std::to_string(sequence) + ".m4s";
        files.push_back(queuePart(writeSegment("2026-12-14_150000.quorvia", name, "bytes of " + name),
                                  "REC-1", sequence));
    }
    storage->scriptAlways(ScriptedStorage::Route::PostObject, Reply::s3Error(refusal.status, refusal.code));
    const auto allAre = [&](S status) {
        return std::all_of(files.begin(), files.end(), [&](const auto& f) { return statusOf(f) == status; });
    };

    run(engine->start());
    ASSERT_TRUE(driveUntil(
        [&] {
            return std::all_of(files.begin(), files.end(),
                               [&](const auto& f) { return part(f)->failedUploads > 0; });
        },
        1.0))
        << logs.dump();
    perform(model->loadAll());
    ASSERT_EQ(model->inProgressRecordings.get().size(), 1u);
    const RecordingUploadSummary delayed = model->inProgressRecordings.get()[0];
    EXPECT_EQ(delayed.uploadedCount, 0);
    EXPECT_EQ(delayed.backoffCount, 2) << "the row reads \"2 delayed\"";
    EXPECT_TRUE(InProgressView::offersRetryDelayed(delayed));
    EXPECT_TRUE(model->failedRecordings.get().empty());

    // Storage goes on refusing: the engine gives the parts up for good, and the window says so.
    // Once the back-off outgrows ten quiet minutes, processing winds down until the queue next changes (a new
    // take, say): each round stands for such a change.
    ASSERT_TRUE(
        driveUntil([&] { return allAre(S::failed); }, 600.0,
                   [] { NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged)); }))
        << logs.dump();
    perform(model->loadAll());
    EXPECT_TRUE(model->inProgressRecordings.get().empty());
    ASSERT_EQ(model->failedRecordings.get().size(), 1u);
    const FailedRecordingSummary failed = model->failedRecordings.get()[0];
    EXPECT_EQ(failed.failedCount, 2) << "the row reads \"2 of 2 parts failed\"";
    EXPECT_EQ(failed.totalCount, 2);
    for (const auto& file : files) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file << " was lost with its upload";
    }
    EXPECT_TRUE(storage->keys(backend->bucket()).empty());

    // Storage takes uploads again; the user presses "Retry".
    storage->clearScripts(ScriptedStorage::Route::PostObject);
    perform(model->retryRecording("REC-1"));
    ASSERT_TRUE(driveUntil([&] { return allAre(S::uploaded); }, 3.0)) << logs.dump();
    for (int sequence = 1; sequence <= 2; ++sequence) {
        const std::string name = "screen-" + std::to_string(sequence) + ".m4s";
        const auto object =
            storage->object(backend->bucket(), test::FakeBackend::keyPrefixFor(recordingId) + name);
        ASSERT_TRUE(object.has_value()) << name;
        EXPECT_EQ(object->body, "bytes of " + name);
    }
    perform(model->loadAll());
    EXPECT_TRUE(model->failedRecordings.get().empty());
    EXPECT_TRUE(model->inProgressRecordings.get().empty());
    EXPECT_FALSE(model->errorMessage.get());
}

INSTANTIATE_TEST_SUITE_P(Replies, StorageRefusalTest,
                         ::testing::Values(Refusal{"Forbidden", 403, "AccessDenied"},
                                           Refusal{"InternalError", 500, "InternalError"},
                                           Refusal{"Unavailable", 503, "SlowDown"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv::uploads_test
