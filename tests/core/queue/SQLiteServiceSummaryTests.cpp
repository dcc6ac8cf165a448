// Summaries for the uploads window.

#include "QueueTestSupport.h"

#include "platform/async/Cancellation.h"

namespace qv {
namespace {

using testing::PartRow;
using S = UploadPartStatus;

class SQLiteServiceSummaryTests : public testing::QueueTest {
protected:
    // Runs on across calls, so paths stay distinct within a test even for the same uuid. A
    // repeated path would break the unique constraint.
    int next_ = 0;
    void parts(const std::string& uuid, S status, int howMany, const std::string& type = "screen",
               std::optional<Date> backoffUntil = std::nullopt) {
        for (int i = 0; i < howMany; ++i) {
            insertPart(PartRow{.filepath = "/" + uuid + "/" + std::to_string(next_++),
                               .uuid = uuid,
                               .type = type,
                               .status = status,
                               .backoffUntil = backoffUntil});
        }
    }
    std::vector<std::string> uuids(const std::vector<Upload>& uploads) {
        std::vector<std::string> result;
        for (const auto& upload : uploads) {
            result.push_back(upload.uuid);
        }
        return result;
    }
};

// The tab counts a recording by status, by track and by backoff at once, so one part can show up
// in several of the numbers.
TEST_F(SQLiteServiceSummaryTests, InProgressSummaryCountsPerStatusTrackAndBackoff) {
    insertUpload("A", "share-a");
    parts("A", S::uploaded, 3, "camera");
    parts("A", S::uploading, 1, "camera");
    parts("A", S::pending, 4, "screen");
    parts("A", S::pending, 2, "audio", now().addingSeconds(30));
    parts("A", S::failed, 1, "system", now().addingSeconds(30));

    const auto summaries = run(service->fetchInProgressRecordingSummaries());
    ASSERT_EQ(summaries.size(), 1u);
    RecordingUploadSummary expected;
    expected.uuid = "A";
    expected.shareId = "share-a";
    // Four screen and two audio parts. A backoff doesn't take a part out of the pending count.
    expected.pendingCount = 6;
    expected.uploadingCount = 1;
    expected.uploadedCount = 3;
    // 3 + 1 + 4 + 2 + 1 = 11, including the failed part. The three track totals add up to 10, as
    // the "system" part has no track count of its own.
    expected.totalCount = 11;
    // The two audio parts and the failed one: a backoff counts whatever the status.
    expected.backoffCount = 3;
    // No camera part has the pending status. The one counted here is being uploaded, so a track's
    // pending number means not yet uploaded.
    expected.cameraPending = 1;
    expected.cameraUploaded = 3;
    expected.cameraTotal = 4;
    expected.screenPending = 4;
    expected.screenTotal = 4;
    expected.audioPending = 2;
    expected.audioTotal = 2;
    expected.createdAt = now();
    EXPECT_EQ(summaries[0], expected);

    const auto failed = run(service->fetchFailedRecordingSummaries());
    ASSERT_EQ(failed.size(), 1u);
    // One failed part out of the same total of 11. A recording with active and failed parts
    // appears in both lists.
    EXPECT_EQ(failed[0], (FailedRecordingSummary{"A", "share-a", 1, 11, now()}));
    // Six pending parts and one uploading. Failed and uploaded parts aren't active.
    EXPECT_EQ(run(service->fetchActivePartCounts()), (std::map<std::string, std::int64_t>{{"A", 7}}));
}

// The recordings differ in share id, age and the statuses of their parts, and these decide which
// lists they appear in.
TEST_F(SQLiteServiceSummaryTests, TabsSortRecordingsByStateAndAge) {
    insertUpload("done", "share-done", now().addingSeconds(-10));
    parts("done", S::uploaded, 2);
    // A removed part counts as completed next to uploaded ones.
    parts("done", S::removed, 1);
    insertUpload("no-share", std::nullopt, now().addingSeconds(-20));
    // Fully uploaded but without a share id, which keeps it out of the completed list.
    parts("no-share", S::uploaded, 2);
    insertUpload("broken", "share-broken", now().addingSeconds(-30));
    // One failed part keeps the recording out of the completed list, despite its four uploaded
    // ones.
    parts("broken", S::failed, 1);
    parts("broken", S::uploaded, 4);
    insertUpload("older", "share-older", now().addingSeconds(-40));
    parts("older", S::manuallyRemoved, 1);
    // Has a share id but no parts, and appears in none of the lists.
    insertUpload("no-parts", "share-none");
    parts("orphan", S::pending, 1); // parts without a recording row
    insertUpload("active", "share-active", now().addingSeconds(-5));
    parts("active", S::pending, 1);

    const auto inProgress = run(service->fetchInProgressRecordingSummaries());
    ASSERT_EQ(inProgress.size(), 2u);
    EXPECT_EQ(inProgress[0].uuid, "active");
    EXPECT_EQ(inProgress[1].uuid, "orphan"); // no uploads row: last, without share id and date
    EXPECT_FALSE(inProgress[1].shareId);
    EXPECT_FALSE(inProgress[1].createdAt);

    // Newest first: "done" is 10 seconds old and "older" 40. The limit of 1 below then cuts off
    // the older one.
    EXPECT_EQ(uuids(run(service->fetchRecentlyCompletedUploads(50))),
              (std::vector<std::string>{"done", "older"}));
    EXPECT_EQ(uuids(run(service->fetchRecentlyCompletedUploads(1))), std::vector<std::string>{"done"});

    const auto failed = run(service->fetchFailedRecordingSummaries());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].failedCount, 1);
    EXPECT_EQ(failed[0].totalCount, 5);
}

// Both lists stop at 100 recordings, newest first. A recording gets one pending and one failed
// part here so that it qualifies for both.
TEST_F(SQLiteServiceSummaryTests, AtMostTheHundredNewestRecordings) {
    for (int i = 0; i < 120; ++i) {
        const std::string uuid = "R" + std::to_string(1000 + i);
        insertUpload(uuid, std::nullopt, now().addingSeconds(i));
        parts(uuid, S::pending, 1);
        parts(uuid, S::failed, 1);
    }
    const auto inProgress = run(service->fetchInProgressRecordingSummaries());
    ASSERT_EQ(inProgress.size(), 100u);
    EXPECT_EQ(inProgress.front().uuid, "R1119");
    // Of R1000 to R1119 the 20 oldest are dropped, R1000 to R1019, so the last one shown is R1020.
    EXPECT_EQ(inProgress.back().uuid, "R1020");
    EXPECT_EQ(run(service->fetchFailedRecordingSummaries()).size(), 100u);
}

TEST_F(SQLiteServiceSummaryTests, EmptyQueueGivesEmptyTabs) {
    EXPECT_TRUE(run(service->fetchInProgressRecordingSummaries()).empty());
    EXPECT_TRUE(run(service->fetchFailedRecordingSummaries()).empty());
    EXPECT_TRUE(run(service->fetchRecentlyCompletedUploads(50)).empty());
    EXPECT_TRUE(run(service->fetchActivePartCounts()).empty());
}

// Unlike the cache load, which retries after a cancellation, these queries pass it on to the
// caller. It isn't a failure, so nothing is logged.
TEST_F(SQLiteServiceSummaryTests, ACancelledWindowQueryThrowsWithoutLogging) {
    parts("A", S::pending, 1);
    // Cancels the token of its own task before awaiting the query, so the query is awaited with
    // the cancellation already in place.
    auto cancelled = [](Task<std::size_t> query) -> Task<std::size_t> {
        currentCancellationToken().cancel();
        co_return co_await std::move(query);
    };
    // The three queries return lists of different types. Reducing them to a size lets one wrapper
    // take them all.
    auto count = [](auto task) -> Task<std::size_t> {
        auto result = co_await std::move(task);
        co_return result.size();
    };
    EXPECT_THROW(run(cancelled(count(service->fetchInProgressRecordingSummaries()))), CancellationError);
    EXPECT_THROW(run(cancelled(count(service->fetchFailedRecordingSummaries()))), CancellationError);
    EXPECT_THROW(run(cancelled(count(service->fetchRecentlyCompletedUploads(50)))), CancellationError);
    EXPECT_TRUE(logs.lines("SQLiteService").empty());
}

} // namespace
} // namespace qv
