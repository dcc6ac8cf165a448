// Part status transitions, backoff and the ready selection.

#include "QueueTestSupport.h"

#include "core/foundation/BeforeRetryHook.h"
#include "support/TempDir.h"

#include <fstream>

namespace qv {
namespace {

using testing::FixedRandom;
using testing::PartRow;
using testing::QueueChangedCounter;
using S = UploadPartStatus;

// Most parts here get a real file, because a failure report for a path without a file marks the
// part as manually removed instead of backing it off. Time stands still until a test calls
// advance(), so stamps and delays can be compared with now().
class SQLiteServiceTransitionTests : public testing::QueueTest {
protected:
    TempDir dir{"qv-queue"};

    // A part whose file exists on disk.
    std::string filePart(const std::string& name, S status = S::pending, std::int64_t failedUploads = 0,
                         std::optional<Date> backoffUntil = std::nullopt, const std::string& uuid = "REC") {
        const auto path = (dir / name).string();
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before its row is inserted.
        std::ofstream(path) << "data";
        insertPart(PartRow{.filepath = path,
                           .uuid = uuid,
                           .status = status,
                           .failedUploads = failedUploads,
                           .backoffUntil = backoffUntil});
        return path;
    }
    // Reads the remaining delay from the stored row. Both the row and its backoff are dereferenced
    // unchecked, so call it only for a part that exists and has a backoff.
    double backoffSeconds(const std::string& path) {
        return part(path)->backoffUntil->timeIntervalSince(now());
    }
    // Keeps the order in which the service returns the parts, since the selection test checks the
    // order as well as the content.
    std::vector<std::string> ready() {
        std::vector<std::string> paths;
        for (const auto& p : run(service->fetchPendingUploads())) {
            paths.push_back(p.filepath);
        }
        return paths;
    }
};

TEST_F(SQLiteServiceTransitionTests, AFailureBacksOffExponentiallyUntilTheSixteenthFails) {
    const auto path = filePart("screen-1.m4s", S::uploading);
    // The delay is 60 x 1.2^n, where n is the number of failures before this one: the first gives
    // 60 s and the fifth 60 x 1.2^4 = 124.416 s. The random source adds no jitter until a test
    // sets it.
    const double expected[] = {60.0, 72.0, 86.4, 103.68, 124.416};
    for (double delay : expected) {
        // After the first round the part is already pending, and a further report still counts and
        // lengthens the delay.
        run(service->fileUploadFailed(path, false));
        EXPECT_NEAR(backoffSeconds(path), delay, 0.001);
        EXPECT_EQ(part(path)->status, rawValue(S::pending));
    }
    EXPECT_EQ(part(path)->failedUploads, 5);
    // The part is pending but its backoff still runs, so the selection leaves it out.
    EXPECT_TRUE(ready().empty());
    advance(124.416);
    EXPECT_EQ(ready(), std::vector<std::string>{path}); // a backoff equal to now is over

    // The 16th counted failure: 60 x 1.2^15 = 924.4 s, with the full 10 % jitter 1016.9 s, and the part is
    // failed.
    const auto worn = filePart("screen-2.m4s", S::uploading, 15);
    random.set(FixedRandom::kMaxJitterBits);
    run(service->fileUploadFailed(worn, false));
    EXPECT_EQ(part(worn)->failedUploads, 16);
    EXPECT_EQ(part(worn)->status, rawValue(S::failed));
    EXPECT_NEAR(backoffSeconds(worn), 60.0 * std::pow(1.2, 15) * 1.1, 0.001);
}

TEST_F(SQLiteServiceTransitionTests, ShortBackoffIsSixtyToSixtySixSeconds) {
    // With nine earlier failures the exponential delay would be 60 x 1.2^9 = 309.6 s, so a result
    // of 60 s proves that the short form ignores the count.
    const auto path = filePart("screen-1.m4s", S::uploading, 9);
    run(service->fileUploadFailedWithShortBackoff(path));
    EXPECT_NEAR(backoffSeconds(path), 60.0, 0.001);
    random.set(FixedRandom::kMaxJitterBits);
    // A prompt retry uses the same short delay, here with the full 10 % jitter: 60 x 1.1 = 66 s.
    // It also counts as a failure, which takes the total from 9 over 10 to 11.
    run(service->resetForPromptRetry(path));
    EXPECT_NEAR(backoffSeconds(path), 66.0, 0.001);
    EXPECT_EQ(part(path)->failedUploads, 11);

    const auto worn = filePart("screen-2.m4s", S::uploading, 15);
    // The short delay does not spare a part from the limit: 15 + 1 = 16 failures end in the failed
    // status here too.
    run(service->fileUploadFailedWithShortBackoff(worn));
    EXPECT_EQ(part(worn)->status, rawValue(S::failed));
}

TEST_F(SQLiteServiceTransitionTests, SkippingThePenaltyOnlyReturnsThePartToPending) {
    const Date past = now().addingSeconds(-30);
    const auto path = filePart("screen-1.m4s", S::uploading, 3, past);
    QueueChangedCounter posts;
    // With the penalty skipped, the failure count and the old backoff stay as they are. The
    // backoff lies 30 s in the past, so the part is ready again at once, and the change is
    // announced once.
    run(service->fileUploadFailed(path, true));
    const auto row = part(path);
    EXPECT_EQ(row->status, rawValue(S::pending));
    EXPECT_EQ(row->failedUploads, 3);
    EXPECT_NEAR(row->backoffUntil->timeIntervalSince(past), 0.0, 0.001);
    EXPECT_EQ(ready(), std::vector<std::string>{path});
    EXPECT_EQ(posts.count(), 1);
}

TEST_F(SQLiteServiceTransitionTests, FailureOfAMissingFileOrUnknownPathOrUploadedPart) {
    // No file is created for this path. The report then ends in manuallyRemoved, and the count
    // stays at 2 because a vanished file is not an upload failure.
    insertPart(PartRow{.filepath = (dir / "gone.m4s").string(), .status = S::uploading, .failedUploads = 2});
    run(service->fileUploadFailed((dir / "gone.m4s").string(), false));
    EXPECT_EQ(part((dir / "gone.m4s").string())->status, rawValue(S::manuallyRemoved));
    EXPECT_EQ(part((dir / "gone.m4s").string())->failedUploads, 2);

    // Caught by hand rather than with EXPECT_THROW so that the kind of the error can be compared
    // too.
    try {
        run(service->fileUploadFailed("/no/such/part.m4s", false));
        FAIL() << "no error for an unknown path";
    } catch (const SQLiteService::UploadError& error) {
        EXPECT_EQ(error, SQLiteService::UploadError(SQLiteService::UploadError::Kind::partNotFound));
    }

    // A late report of an attempt that was superseded by a successful one.
    const auto done = filePart("done.m4s", S::uploaded, 1);
    run(service->fileUploadFailed(done, false));
    run(service->fileUploadFailedWithShortBackoff(done));
    EXPECT_EQ(part(done)->status, rawValue(S::uploaded));
    EXPECT_EQ(part(done)->failedUploads, 1);
    EXPECT_FALSE(part(done)->backoffUntil);
}

TEST_F(SQLiteServiceTransitionTests, StatusSetterStampsAttemptsAndAnnouncesOnlyPending) {
    const auto path = filePart("screen-1.m4s");
    QueueChangedCounter posts;
    run(service->setFileUploadStatus(path, S::uploading));
    const auto attempt = part(path)->lastUploadAttemptAt;
    ASSERT_TRUE(attempt);
    EXPECT_EQ(*attempt, now());
    // The clock moves on so that a second stamp would differ from the first. Only the change to
    // uploading may set the attempt time; the change to uploaded must leave it alone.
    advance(10);
    run(service->setFileUploadStatus(path, S::uploaded));
    EXPECT_EQ(part(path)->lastUploadAttemptAt, attempt);
    EXPECT_EQ(posts.count(), 0);
    // Going back to pending makes work available, and this is the one change of the three that
    // posts a notification.
    run(service->setFileUploadStatus(path, S::pending));
    EXPECT_EQ(posts.count(), 1);
    EXPECT_TRUE(posts.allOnMain());
    run(service->setFileUploadStatus("/unknown", S::uploaded)); // no row: nothing, no error
}

TEST_F(SQLiteServiceTransitionTests, BulkFailureAndRetryOfARecording) {
    for (int i = 0; i < 3; ++i) {
        filePart("up" + std::to_string(i), S::uploaded);
    }
    filePart("p0", S::pending, 4, now().addingSeconds(100));
    filePart("p1", S::pending);
    filePart("other", S::pending, 0, std::nullopt, "OTHER");

    // Uploaded parts are failed along with pending ones: three plus two gives the 5 rows below.
    // That query has no recording filter, so it also shows that the part of OTHER was left alone.
    run(service->markAllPartsFailed("REC"));
    EXPECT_TRUE(logs.contains("[SQLiteService] Marked all parts as failed for recording REC"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE status = 5"), 5);

    auto log = std::make_shared<CallLog>();
    auto hook = FakeBeforeRetryHook::make(log);
    service->setOnBeforeRetry(hook->hook());
    // Database writes go into the same log as the hook call, so the first entry tells which came
    // first. The hook has to finish before the retry touches any row.
    database().setAccessHook([log](db::DatabaseAccess access) {
        if (access == db::DatabaseAccess::write) {
            log->append("write");
        }
    });
    // Besides the status, the retry clears the failure count of 4 and the running backoff that p0
    // carried; otherwise the part would stay out of the ready selection.
    run(service->retryFailedRecording("REC"));
    database().setAccessHook(nullptr);
    ASSERT_FALSE(log->entries().empty());
    EXPECT_EQ(log->entries().front(), "onBeforeRetry");
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM upload_parts WHERE uuid = 'REC' AND status = 0 AND failedUploads = 0 "
              "AND backoffUntil IS NULL"),
        5);

    // Row by row, all or nothing.
    filePart("late", S::uploading);
    run(service->markRecordingPartsFailed("REC"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE uuid = 'REC' AND status = 5"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE uuid = 'OTHER' AND status = 0"), 1);
}

TEST_F(SQLiteServiceTransitionTests, RetryAwaitsTheHookEvenWhenTheWriteFails) {
    auto hook = FakeBeforeRetryHook::make();
    service->setOnBeforeRetry(hook->hook());
    failDatabase(true);
    // Unlike a counter refresh, these two operations log the database error and then pass it on to
    // the caller.
    EXPECT_THROW(run(service->retryFailedRecording("REC")), db::DatabaseError);
    EXPECT_THROW(run(service->clearBackoff("REC")), db::DatabaseError);
    failDatabase(false);
    // One call from each operation: clearing a backoff runs the hook as well, and a failing write
    // does not undo or skip it.
    EXPECT_EQ(hook->callCount(), 2);
    EXPECT_EQ(logs.count("[SQLiteService] Failed to retry failed recording: SQLite error 10: disk I/O error"),
              1u);
    EXPECT_EQ(
        logs.count("[SQLiteService] Failed to clear backoff for recording: SQLite error 10: disk I/O error"),
        1u);
}

TEST_F(SQLiteServiceTransitionTests, ClearBackoffTouchesOnlyPendingPartsStillWaiting) {
    // Of the four parts only this one is both pending and waiting. The others each miss a
    // condition: the backoff is over, there is none, or the part is uploading.
    const auto waiting = filePart("waiting", S::pending, 4, now().addingSeconds(500));
    const auto over = filePart("over", S::pending, 2, now().addingSeconds(-5));
    const auto none = filePart("none", S::pending, 1);
    const auto uploading = filePart("uploading", S::uploading, 3, now().addingSeconds(500));
    QueueChangedCounter posts;
    run(service->clearBackoff("REC"));
    EXPECT_TRUE(logs.contains(LogLevel::notice, "SQLiteService",
                              "[SQLiteService] Cleared backoff for 1 parts in recording REC"));
    EXPECT_FALSE(part(waiting)->backoffUntil);
    // The failure count goes together with the backoff, so the next failure starts again at the
    // shortest delay. The counts of 2 and 1 on the untouched parts stay.
    EXPECT_EQ(part(waiting)->failedUploads, 0);
    EXPECT_EQ(part(over)->failedUploads, 2);
    EXPECT_EQ(part(none)->failedUploads, 1);
    EXPECT_TRUE(part(uploading)->backoffUntil);
    EXPECT_EQ(posts.count(), 1);

    // Nothing is waiting any more, so a repeated call is harmless and reports 0 parts.
    run(service->clearBackoff("REC"));
    EXPECT_TRUE(logs.contains("[SQLiteService] Cleared backoff for 0 parts in recording REC"));
}

TEST_F(SQLiteServiceTransitionTests, ManualRemovalAndForcedRetry) {
    const auto path = filePart("screen-1.m4s", S::failed, 16, now().addingSeconds(900));
    run(service->markPartManuallyRemoved(path));
    EXPECT_TRUE(logs.contains("[SQLiteService] Set part to manually removed " + path));
    EXPECT_EQ(part(path)->status, rawValue(S::manuallyRemoved));
    run(service->markPartManuallyRemoved("/none")); // no row is no error
    EXPECT_FALSE(logs.containsSubstring("Failed to update part"));

    // The part is manually removed by now, and a forced retry brings it back even from there. Its
    // 16 failures and its 900 s backoff must be cleared, or it would stay blocked and fail for
    // good at the next error.
    run(service->forceRetryPart(path));
    const auto row = part(path);
    EXPECT_EQ(row->status, rawValue(S::pending));
    EXPECT_EQ(row->failedUploads, 0);
    EXPECT_FALSE(row->backoffUntil);
}

TEST_F(SQLiteServiceTransitionTests, ReadySelectionIsOldestFirstAndPerRecording) {
    // Inserted first but created 1 ms later than /a, so insertion order and creation order
    // disagree and the result shows which one is used.
    insertPart(PartRow{.filepath = "/b", .uuid = "B", .createdAt = now().addingSeconds(0.001)});
    insertPart(PartRow{.filepath = "/a", .uuid = "A", .createdAt = now()});
    insertPart(PartRow{.filepath = "/up", .uuid = "A", .status = S::uploading});
    insertPart(PartRow{.filepath = "/wait", .uuid = "A", .backoffUntil = now().addingSeconds(1)});
    // A backoff equal to now is over, so the part is ready. Its creation time 5 s ahead does not
    // hide it but puts it last.
    insertPart(
        PartRow{.filepath = "/due", .uuid = "A", .backoffUntil = now(), .createdAt = now().addingSeconds(5)});
    EXPECT_EQ(ready(), (std::vector<std::string>{"/a", "/b", "/due"}));
    std::vector<std::string> ofA;
    for (const auto& p : run(service->fetchPendingUploads("A"))) {
        ofA.push_back(p.filepath);
    }
    EXPECT_EQ(ofA, (std::vector<std::string>{"/a", "/due"}));
}

} // namespace
} // namespace qv
