// The service itself: counters and their publication, the queue-changed notification, warm-up and
// maintenance.

#include "QueueTestSupport.h"

#include "platform/async/Cancellation.h"

namespace qv {
namespace {

using testing::PartRow;
using testing::QueueChangedCounter;

// Inserts rows behind the service's back, so a test has to call updateUploadStatus,
// refreshUploadStatus or warmUp before it looks at the counters.
class SQLiteServiceTests : public testing::QueueTest {
public:
    // Parts of one recording with the given statuses, paths "/<uuid>/<n>.m4s".
    void parts(const std::string& uuid, std::initializer_list<std::pair<UploadPartStatus, int>> statuses) {
        // The index runs on across the status groups, which keeps paths unique within one call:
        // {uploaded, 3}, {failed, 1} gives 0.m4s to 3.m4s with sequences 1 to 4. A second call for
        // the same recording would start at 0.m4s again and collide with the first.
        int n = 0;
        for (auto [status, howMany] : statuses) {
            for (int i = 0; i < howMany; ++i, ++n) {
                insertPart(PartRow{.filepath = "/" + uuid + "/" + std::to_string(n) + ".m4s",
                                   .uuid = uuid,
                                   .sequence = n + 1,
                                   .status = status});
            }
        }
    }
};

TEST_F(SQLiteServiceTests, PublishesRecordingCountAndShareOfFinishedParts) {
    struct Case {
        const char* what;
        std::function<void(SQLiteServiceTests&)> fill;
        std::int64_t count;
        double percentage;
    };
    using S = UploadPartStatus;
    const Case cases[] = {
        {"nothing pending",
         [](auto& t) {
             t.parts("A", {{S::uploaded, 3}, {S::failed, 1}});
         },
         0, 0.0},
        {"one active recording among finished ones",
         [](auto& t) {
             // Only A is active. Its failed part is left out, so the total is 4 + 5 = 9 and the
             // share 4 / 9 = 44.4 %. Counting the finished recording B as well would give 10 / 15
             // = 66.7 %.
             t.parts("A", {{S::uploaded, 4}, {S::failed, 1}, {S::pending, 5}});
             t.parts("B", {{S::uploaded, 6}});
         },
         1, (9.0 - 5.0) / 9.0 * 100.0},
        {"recordings, not parts, are counted",
         [](auto& t) {
             // Both pending and uploading make a recording active, and neither counts as finished,
             // hence two recordings at 0 %.
             t.parts("A", {{S::pending, 1}});
             t.parts("B", {{S::uploading, 1}});
         },
         2, 0.0},
        {"the share is capped at 99",
         [](auto& t) {
             // 199 of 200 finished would be 99.5 %, which is cut to 99 while a part is still on
             // its way.
             t.parts("A", {{S::uploaded, 199}, {S::uploading, 1}});
         },
         1, 99.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the paths of A and B, so the old rows must go first. The counters still
        // hold the previous case's values until the update below.
        run(service->deleteAll());
        c.fill(*this);
        run(service->updateUploadStatus());
        EXPECT_EQ(service->pendingCount().get(), c.count);
        EXPECT_DOUBLE_EQ(service->pendingPercentage().get(), c.percentage);
    }
}

TEST_F(SQLiteServiceTests, CountersChangeOnlyOnMainAndOnlyWhenTheyDiffer) {
    int changes = 0;
    bool offMain = false;
    auto countToken = service->pendingCount().observe([&](const std::int64_t&) {
        // Both observers add to one counter, so a refresh that alters the count and the share adds
        // 2. Registering an observer must not call it, or the check for 0 below would fail.
        ++changes;
        offMain |= !MainExecutor::isCurrent();
    });
    auto shareToken = service->pendingPercentage().observe([&](const double&) {
        ++changes;
        offMain |= !MainExecutor::isCurrent();
    });

    run(service->refreshUploadStatus()); // an empty queue equals the initial values
    EXPECT_EQ(changes, 0);

    // One of two parts is finished: the count goes from 0 to 1 and the share from 0 to 50, one
    // change for each observer.
    parts("A", {{UploadPartStatus::pending, 1}, {UploadPartStatus::uploaded, 1}});
    run(service->updateUploadStatus());
    EXPECT_EQ(changes, 2);
    // The second update reads the same values, so neither observer runs again.
    run(service->updateUploadStatus());
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(offMain);
}

TEST_F(SQLiteServiceTests, RefreshOfACancelledCallerStillPublishes) {
    parts("A", {{UploadPartStatus::pending, 2}});
    // The service is passed as a parameter so that the coroutine frame holds its own reference; a
    // capture would live in the lambda object instead.
    run([](std::shared_ptr<SQLiteService> service) -> Task<void> {
        // Cancelling before the call means the status read starts out cancelled, which forces the
        // detached retry.
        currentCancellationToken().cancel();
        co_await service->updateUploadStatus();
    }(service));
    EXPECT_TRUE(
        logs.contains(LogLevel::debug, "SQLiteService",
                      "[SQLiteService] Upload status read cancelled \u2014 retrying detached so the final "
                      "snapshot still lands"));
    EXPECT_EQ(service->pendingCount().get(), 1);
}

TEST_F(SQLiteServiceTests, StaleSnapshotIsDroppedWithItsTicket) {
    // A main executor that keeps its jobs so the test can run them in any order.
    struct HeldExecutor : Executor {
        std::vector<std::function<void()>> jobs;
        void post(std::function<void()> fn) override { jobs.push_back(std::move(fn)); }
        void runJob(std::size_t index) {
            ExecutorScope scope(this);
            jobs.at(index)();
        }
    } main;

    parts("A", {{UploadPartStatus::pending, 1}});
    {
        // Publication jobs pile up in the held executor while this scope lasts, so both snapshots
        // are taken before either one is published.
        MainExecutor::Scope scope(main);
        run(service->updateUploadStatus()); // ticket 1: one recording
        parts("B", {{UploadPartStatus::pending, 1}});
        run(service->updateUploadStatus()); // ticket 2: two recordings
    }
    ASSERT_EQ(main.jobs.size(), 2u);
    // The newer snapshot lands first. The older one then finds a later ticket already published
    // and must not set the count back from 2 to 1.
    main.runJob(1);
    main.runJob(0);
    EXPECT_EQ(service->pendingCount().get(), 2);
    EXPECT_TRUE(logs.contains(LogLevel::debug, "SQLiteService",
                              "[SQLiteService] Dropped stale upload-status snapshot (ticket 1, count 1)"));
}

TEST_F(SQLiteServiceTests, FailedRefreshLeavesCountersAndLogsOnce) {
    failDatabase(true);
    // The refresh logs the database error and does not pass it on; an exception out of run() would
    // fail the test here.
    run(service->updateUploadStatus());
    EXPECT_EQ(logs.count("[SQLiteService] Failed to update upload status: disk I/O error"), 1u);
    EXPECT_EQ(service->pendingCount().get(), 0);
}

TEST_F(SQLiteServiceTests, WarmUpPublishesAndLoadsTheCache) {
    parts("A", {{UploadPartStatus::pending, 3}});
    EXPECT_TRUE(service->segmentCacheSnapshot().empty());
    run(service->warmUp());
    EXPECT_EQ(service->pendingCount().get(), 1);
    // The cache is keyed by recording and part type. The fixture sets no type, so this key relies
    // on the default of PartRow being "screen".
    EXPECT_EQ(service->segmentCacheSnapshot().at("A-screen").size(), 3u);
}

TEST_F(SQLiteServiceTests, DeleteAllEmptiesTablesAndCacheButLeavesCounters) {
    parts("A", {{UploadPartStatus::pending, 2}});
    insertUpload("A");
    // Warming up first gives deleteAll a filled cache to empty and leaves the count at 1, so the
    // checks below can tell cleared state from state that was never set.
    run(service->warmUp());
    QueueChangedCounter posts;
    run(service->deleteAll());
    EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM uploads"), 0);
    EXPECT_TRUE(service->segmentCacheSnapshot().empty());
    EXPECT_EQ(service->pendingCount().get(), 1); // until the next refresh
    EXPECT_EQ(posts.count(), 0);
}

TEST_F(SQLiteServiceTests, AfterAChangeTheNotificationIsPostedOnMain) {
    QueueChangedCounter posts;
    EXPECT_EQ(run(service->addUploadPart("/A/screen-1.m4s", "A", 2.0, 1, "screen")),
              SQLiteService::AddUploadPartOutcome::queued);
    EXPECT_EQ(posts.count(), 1);
    EXPECT_TRUE(posts.allOnMain());
    // No explicit refresh is made here: adding a part updates the counters itself before the call
    // completes.
    EXPECT_EQ(service->pendingCount().get(), 1);
}

TEST_F(SQLiteServiceTests, CreatingTheServiceReplacesTheSharedDatabaseManager) {
    auto first = DatabaseManager::shared();
    EXPECT_EQ(first.get(), &service->db());
    // The new service installs its own manager as the shared one, while the older service keeps
    // working on the database it was created with.
    auto second = SQLiteService::create(true, options());
    EXPECT_EQ(DatabaseManager::shared().get(), &second->db());
    EXPECT_NE(&second->db(), &service->db());
    EXPECT_TRUE(logs.contains("[DatabaseManager] In memory DB for testing with DatabaseQueue"));
}

} // namespace
} // namespace qv
