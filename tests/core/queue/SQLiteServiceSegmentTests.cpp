// Part registration, the segment cache and the start-time repair.

#include "QueueTestSupport.h"

#include "platform/async/Cancellation.h"
#include "platform/sqlite/DatabaseError.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

using Outcome = SQLiteService::AddUploadPartOutcome;
using testing::PartRow;
using testing::QueueChangedCounter;

class SQLiteServiceSegmentTests : public testing::QueueTest {
protected:
    // With the default duration of 2.0 and no gaps, sequence n starts at (n - 1) * 2.0, which is
    // where the round numbers in these tests come from.
    Outcome add(const std::string& path, std::int64_t sequence, std::optional<double> duration = 2.0,
                const std::string& uuid = "A", const std::string& type = "screen") {
        return run(service->addUploadPart(path, uuid, duration, sequence, type));
    }
    // The row must exist, as the result of part() is dereferenced unchecked. An empty result
    // therefore means a row without a start time, not a missing row.
    std::optional<double> storedStart(const std::string& path) { return part(path)->startTime; }

    // Counts database reads while alive.
    struct ReadCounter {
        db::DatabaseWriter& db;
        std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
        explicit ReadCounter(db::DatabaseWriter& database) : db(database) {
            // The hook holds its own share of the counter, so it doesn't depend on the address of
            // this object.
            db.setAccessHook([reads = reads](db::DatabaseAccess access) {
                if (access == db::DatabaseAccess::read) {
                    ++*reads;
                }
            });
        }
        ~ReadCounter() { db.setAccessHook(nullptr); }
    };
};

TEST_F(SQLiteServiceSegmentTests, StartTimesComeFromTheCacheWithoutReadingTheDatabase) {
    for (int sequence = 1; sequence <= 4; ++sequence) {
        ASSERT_EQ(add("/A/screen-" + std::to_string(sequence) + ".m4s", sequence), Outcome::queued);
    }
    // The reads after each insert are the counter refresh; the start time itself is computed before the
    // write.
    std::vector<db::DatabaseAccess> accesses;
    database().setAccessHook([&](db::DatabaseAccess access) { accesses.push_back(access); });
    EXPECT_EQ(add("/A/screen-5.m4s", 5, 1.5), Outcome::queued);
    database().setAccessHook(nullptr);
    ASSERT_FALSE(accesses.empty());
    // A write as the first access proves that the start time was known before the database was
    // touched. A lookup of earlier rows would have shown up as a read.
    EXPECT_EQ(accesses.front(), db::DatabaseAccess::write);

    // Four parts of 2.0 seconds come before it: 8.0. Its own 1.5 counts only for later parts.
    EXPECT_EQ(storedStart("/A/screen-5.m4s"), 8.0);
    EXPECT_EQ(service->segmentCacheSnapshot().at("A-screen").at(5), (SegmentTiming{8.0, 1.5}));
    EXPECT_EQ(storedStart("/A/screen-1.m4s"), 0.0);

    const auto row = part("/A/screen-5.m4s");
    EXPECT_EQ(row->status, rawValue(UploadPartStatus::pending));
    EXPECT_EQ(row->failedUploads, 0);
    EXPECT_FALSE(row->lastUploadAttemptAt);
    EXPECT_FALSE(row->backoffUntil);
    EXPECT_FALSE(row->isFinalised);
    // The creation date is stored in whole milliseconds, cut off and not rounded: 12.3456 seconds
    // becomes 12.345.
    EXPECT_EQ(row->createdAt,
              Date::fromReferenceSeconds(std::floor(now().secondsSinceReferenceDate() * 1000) / 1000));
}

TEST_F(SQLiteServiceSegmentTests, GapsAddNothingAndMissingDurationsCountAsZero) {
    add("/A/screen-1.m4s", 1);
    // A part without a duration is cached with 0.0, so sums over the track need no special case
    // for it.
    add("/A/screen-2.m4s", 2, std::nullopt);
    add("/A/screen-4.m4s", 4);
    add("/A/screen-5.m4s", 5);
    EXPECT_EQ(service->segmentCacheSnapshot().at("A-screen").at(2).duration, 0.0);
    // 2.0 from sequence 1 and 0 from sequence 2. Sequence 3 was never added and is not estimated.
    EXPECT_EQ(storedStart("/A/screen-4.m4s"), 2.0);
    // Now sequence 4 adds its 2.0, which gives 4.0.
    EXPECT_EQ(storedStart("/A/screen-5.m4s"), 4.0);
    EXPECT_EQ(add("/A/camera-0.json", 0, std::nullopt, "A", "camera"), Outcome::queued);
    EXPECT_EQ(storedStart("/A/camera-0.json"), 0.0);
}

TEST_F(SQLiteServiceSegmentTests, ACacheMissComputesTheStartFromTheTrackRowsAndRefillsTheCache) {
    // Rows of an earlier launch, not in the cache: any status counts, the final marker (sequence 0) does not.
    insertPart(PartRow{.filepath = "/A/final-screen.json", .uuid = "A", .sequence = 0, .duration = 3.0});
    insertPart(PartRow{.filepath = "/A/screen-1.m4s",
                       .uuid = "A",
                       .sequence = 1,
                       .status = UploadPartStatus::uploaded,
                       .startTime = 0.0});
    insertPart(PartRow{.filepath = "/A/screen-2.m4s",
                       .uuid = "A",
                       .sequence = 2,
                       .status = UploadPartStatus::removed,
                       .duration = 2.5,
                       .startTime = 2.0});
    insertPart(PartRow{.filepath = "/A/screen-3.m4s", .uuid = "A", .sequence = 3, .duration = std::nullopt});

    // The service has nothing cached for this track, so it must read the rows: 2.0 + 2.5 + 0 for
    // the missing duration = 4.5. The gap at sequence 4 adds nothing.
    EXPECT_EQ(add("/A/screen-5.m4s", 5), Outcome::queued);
    EXPECT_EQ(storedStart("/A/screen-5.m4s"), 4.5);
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "SQLiteService",
                      "[SQLiteService] Cache miss for A-screen seq 5, calculated startTime 4.5 from DB, "
                      "rebuilt cache with 4 entries"));
    const auto entry = service->segmentCacheSnapshot().at("A-screen");
    // Sequences 0 to 3 come from the database, the four entries of the log line, and the new part
    // 5 is the fifth. The marker is cached even though its duration isn't counted.
    EXPECT_EQ(entry.size(), 5u);
    EXPECT_EQ(entry.at(2), (SegmentTiming{2.0, 2.5}));

    // The same start whichever way it is computed.
    EXPECT_EQ(run(service->sumDurationsBefore("A", "screen", 5)), 4.5);
    // The repair must arrive at the same value. Otherwise a start time would change depending on
    // which code computed it last.
    run(service->repairStartTimes());
    EXPECT_EQ(storedStart("/A/screen-5.m4s"), 4.5);
}

TEST_F(SQLiteServiceSegmentTests, TheFirstSegmentsOfANewTrackNeedNoRead) {
    ReadCounter counter(database());
    // Nothing can come before the first segment of an empty track, so its missing cache entry
    // isn't treated as a miss. At sequence 5 the same lack of an entry leads to a read, as in the
    // previous test.
    EXPECT_EQ(add("/A/screen-1.m4s", 1), Outcome::queued);
    EXPECT_EQ(add("/A/camera-0.json", 0, std::nullopt, "A", "camera"), Outcome::queued);
    EXPECT_EQ(*counter.reads, 2); // one counter refresh per add, nothing else
    EXPECT_EQ(service->segmentCacheSnapshot().size(), 2u);
}

TEST_F(SQLiteServiceSegmentTests, DuplicateAndFailedInsertsAreReportedNotQueued) {
    ASSERT_EQ(add("/A/screen-1.m4s", 1, 2.0), Outcome::queued);
    QueueChangedCounter posts;
    // The URL is normalised to the path already stored, so the unique constraint on the path
    // rejects it. The 9.0 must reach neither the row nor the cache.
    EXPECT_EQ(add("file:///A/screen-1.m4s", 1, 9.0), Outcome::alreadyQueued);
    EXPECT_TRUE(logs.contains("Failed to add upload part: UNIQUE constraint failed: upload_parts.filepath"));
    EXPECT_EQ(part("/A/screen-1.m4s")->duration, 2.0);
    EXPECT_EQ(service->segmentCacheSnapshot().at("A-screen").at(1).duration, 2.0);

    failDatabase(true);
    EXPECT_EQ(add("/A/screen-2.m4s", 2), Outcome::failed);
    failDatabase(false);
    EXPECT_EQ(logs.count("Failed to add upload part: disk I/O error"), 1u);
    EXPECT_FALSE(part("/A/screen-2.m4s"));
    // A cached segment without a row would add its 2.0 seconds to the start of the parts that
    // follow.
    EXPECT_FALSE(service->segmentCacheSnapshot().at("A-screen").contains(2));
    // Counted from after the first, successful add: neither the duplicate nor the failed insert
    // announces a change.
    EXPECT_EQ(posts.count(), 0);
}

// File URLs lose their scheme and their percent-encoding before they are stored, and lookups go
// through the same step. That way both spellings find one row, and a file can't be queued twice
// under two names.
TEST_F(SQLiteServiceSegmentTests, StoredPathsAreNormalised) {
    EXPECT_EQ(add("file:///Videos/My%20Take/screen-1.m4s", 1), Outcome::queued);
    EXPECT_TRUE(part("/Videos/My Take/screen-1.m4s"));
    EXPECT_TRUE(run(service->fetchUploadPart("file:///Videos/My%20Take/screen-1.m4s")));
    EXPECT_TRUE(run(service->fetchUploadPart("/Videos/My Take/screen-1.m4s")));
}

TEST_F(SQLiteServiceSegmentTests, LoadCoversRecordingsWithUnfinishedPartsAndFillsMissingStartTimes) {
    run(service->loadSegmentCache());
    EXPECT_TRUE(logs.contains("[SQLiteService] Loaded 0 active segments into cache (0 recordings)"));

    for (int sequence = 1; sequence <= 10; ++sequence) {
        for (const char* type : {"screen", "camera"}) {
            insertPart(
                PartRow{.filepath = "/A/" + std::string(type) + std::to_string(sequence) + ".m4s",
                        .uuid = "A",
                        .type = type,
                        .sequence = sequence,
                        .status = sequence == 10 ? UploadPartStatus::pending : UploadPartStatus::uploaded,
                        .startTime = (sequence - 1) * 2.0});
        }
    }
    // The only part of B is uploaded, so nothing of B is loaded.
    insertPart(PartRow{.filepath = "/B/screen1.m4s", .uuid = "B", .status = UploadPartStatus::uploaded});
    // A row stored without start time (an older release).
    insertPart(PartRow{.filepath = "/C/screen1.m4s", .uuid = "C", .sequence = 1});
    insertPart(PartRow{.filepath = "/C/screen2.m4s", .uuid = "C", .sequence = 2});
    insertPart(PartRow{.filepath = "/C/screen3.m4s", .uuid = "C", .sequence = 3});

    logs.clear();
    run(service->loadSegmentCache());
    // Two tracks of ten parts for A and three parts for C make 23. The 3 in the log line matches
    // the cache entries A-screen, A-camera and C-screen, which are one per track.
    EXPECT_TRUE(logs.contains(LogLevel::debug, "SQLiteService",
                              "[SQLiteService] Loaded 23 active segments into cache (3 recordings)"));
    const auto cache = service->segmentCacheSnapshot();
    EXPECT_FALSE(cache.contains("B-screen"));
    // Computed during the load from the two parts before it: 2.0 + 2.0 = 4.0.
    EXPECT_EQ(cache.at("C-screen").at(3).startTime, 4.0);
    // The background updates have run (the executor is drained): rows now hold their start times.
    EXPECT_EQ(storedStart("/C/screen3.m4s"), 4.0);
    EXPECT_TRUE(logs.contains("[SQLiteService] Updated start time for part /C/screen3.m4s to 4.0"));
}

// Start times are filled in some time after the load read the rows, so an update that saved the
// whole part would put back old values of its other columns.
TEST_F(SQLiteServiceSegmentTests, BackgroundStartTimeUpdateWritesOnlyTheStartTime) {
    insertPart(PartRow{.filepath = "/C/screen1.m4s", .uuid = "C", .sequence = 1});
    insertPart(PartRow{.filepath = "/C/screen2.m4s", .uuid = "C", .sequence = 2});
    // This copy still says pending. Its status must not return to the row when the start time is
    // written.
    auto stale = *part("/C/screen2.m4s");
    // The engine moves the part on before the update lands.
    run(service->setFileUploadStatus("/C/screen2.m4s", UploadPartStatus::uploading));
    run(service->updatePartStartTime(stale, 2.0));
    const auto row = part("/C/screen2.m4s");
    EXPECT_EQ(row->startTime, 2.0);
    EXPECT_EQ(row->status, rawValue(UploadPartStatus::uploading));
    // The attempt date was set by the change to uploading and has to survive the update too.
    EXPECT_TRUE(row->lastUploadAttemptAt);
}

// Cancelling the caller must not leave the cache empty, since a later part would then miss it. The
// load runs again where the cancellation can't reach it, and the caller resumes only once that is
// done.
TEST_F(SQLiteServiceSegmentTests, ACancelledLoadFinishesInItsOwnTaskAndTheCallerWaits) {
    insertPart(PartRow{.filepath = "/A/screen1.m4s", .uuid = "A", .sequence = 1});
    insertPart(PartRow{.filepath = "/A/screen2.m4s", .uuid = "A", .sequence = 2}); // no start time
    bool resumedAfterLoad = false;
    // The service and the flag are passed as parameters, not captured, so the coroutine frame has
    // its own copies and doesn't depend on the lambda object.
    run([](std::shared_ptr<SQLiteService> service, bool* resumed) -> Task<void> {
        // Cancels the token of the running task before the load begins, so the first attempt fails
        // with a cancellation.
        currentCancellationToken().cancel();
        co_await service->loadSegmentCache();
        *resumed = !service->segmentCacheSnapshot().empty();
    }(service, &resumedAfterLoad));
    EXPECT_TRUE(resumedAfterLoad);
    EXPECT_TRUE(logs.contains(
        LogLevel::error, "SQLiteService",
        "[SQLiteService] Segment cache load cancelled \u2014 retrying in non-cancellable context"));
    EXPECT_TRUE(logs.contains("[SQLiteService] Segment cache loaded on retry: 2 parts"));
    // The cache holds the computed 2.0 while the row is left without a start time.
    EXPECT_EQ(service->segmentCacheSnapshot().at("A-screen").at(2).startTime, 2.0);
    EXPECT_FALSE(storedStart("/A/screen2.m4s")); // the retry writes no start times
}

// A load that fails is logged and swallowed, and the entries from before it stay usable.
TEST_F(SQLiteServiceSegmentTests, FailedLoadLeavesTheCache) {
    add("/A/screen-1.m4s", 1);
    failDatabase(true);
    run(service->loadSegmentCache());
    failDatabase(false);
    EXPECT_TRUE(logs.contains("[SQLiteService] Failed to load segment cache: disk I/O error"));
    EXPECT_EQ(service->segmentCacheSnapshot().size(), 1u);
}

TEST_F(SQLiteServiceSegmentTests, RepairRewritesOnlyWrongStartTimes) {
    insertPart(PartRow{.filepath = "/A/s1.m4s", .uuid = "A", .sequence = 1, .startTime = 0.0});
    insertPart(PartRow{.filepath = "/A/s2.m4s", .uuid = "A", .sequence = 2, .startTime = 2.0});
    // Two parts of 2.0 seconds come before it, so 5.0 is wrong and 4.0 is right. The two rows
    // above already agree with their sums and must produce no log line.
    insertPart(PartRow{.filepath = "/A/s3.m4s", .uuid = "A", .sequence = 3, .startTime = 5.0});
    insertPart(PartRow{.filepath = "/B/s1.m4s", .uuid = "B", .sequence = 1});
    run(service->repairStartTimes());
    EXPECT_EQ(storedStart("/A/s3.m4s"), 4.0);
    EXPECT_EQ(storedStart("/B/s1.m4s"), 0.0);
    std::vector<std::string> repaired;
    for (const auto& text : logs.texts()) {
        if (text.starts_with("[SQLiteService] Repaired start time")) {
            repaired.push_back(text);
        }
    }
    // Sorted because the order in which tracks are repaired isn't part of the check.
    std::sort(repaired.begin(), repaired.end());
    // A row without a start time is logged with -1.0 as its old value.
    EXPECT_EQ(repaired,
              (std::vector<std::string>{"[SQLiteService] Repaired start time for /A/s3.m4s: 5.0 -> 4.0",
                                        "[SQLiteService] Repaired start time for /B/s1.m4s: -1.0 -> 0.0"}));
    EXPECT_TRUE(logs.contains("[SQLiteService] Start time repair completed"));
    // The rows were inserted past the service, so this entry shows that the repair brings the
    // cache in line as well as the table.
    EXPECT_EQ(service->segmentCacheSnapshot().at("A-screen").at(3).startTime, 4.0);
}

// Cache keys are the uuid, a dash and the type. A recording's uuid can be the beginning of
// another's, as "A" is of "AB", so a match has to include the dash.
TEST_F(SQLiteServiceSegmentTests, CacheDropsRemoveOnlyTheRecordingsOwnTracks) {
    add("/A/s1.m4s", 1, 2.0, "A", "screen");
    add("/A/c1.m4s", 1, 2.0, "A", "camera");
    add("/AB/s1.m4s", 1, 2.0, "AB", "screen");
    service->removeFromSegmentCache("A");
    EXPECT_TRUE(logs.contains("[SQLiteService] Removed A from segment cache"));
    auto cache = service->segmentCacheSnapshot();
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains("AB-screen"));

    // Puts A-screen back into the cache. Without it, the check after deleteRecording() would pass
    // on an entry that was already gone.
    add("/A/s2.m4s", 2, 2.0, "A", "screen");
    run(service->deleteRecording("A"));
    cache = service->segmentCacheSnapshot();
    EXPECT_FALSE(cache.contains("A-screen"));
    EXPECT_TRUE(cache.contains("AB-screen"));

    run(service->deleteRecordingPart("/AB/s1.m4s"));
    EXPECT_TRUE(
        service->segmentCacheSnapshot().at("AB-screen").empty()); // the entry stays, without the element
}

} // namespace
} // namespace qv
