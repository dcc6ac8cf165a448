// The self-healing passes: the stale upload counter, stuck uploads, missing files and the periodic cleanup.

#include "UploadEngineTestSupport.h"

#include "core/queue/UploadQueueNotifications.h"
#include "platform/base/NotificationCenter.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using upload_test::LifecycleTest;
using upload_test::PartRow;
using S = UploadPartStatus;

// Adds a count of queue notifications and two helpers to the shared lifecycle fixture. Dates in
// the rows follow the fixture's now(), which advance() moves, while folder times in the tests
// below are set from the real file clock.
class SelfHealingTests : public LifecycleTest {
protected:
    // Declared before the observer because its callback increments this through the captured this
    // pointer; members are destroyed in reverse order, so the count outlives the token.
    int queueChanges = 0;
    ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
        std::string(kUploadQueueChanged), [this](const Notification&) { ++queueChanges; });

    // Puts a real file on disk and returns its path. Tests that want a part without a file build
    // the path from package() instead and leave this out.
    std::string file(const std::string& name) { return writeFile(package("take.quorvia") / name, "media"); }
    // Measured from the current now(), so the same argument gives a later date once advance() has
    // run.
    Date ago(double seconds) const { return now().addingSeconds(-seconds); }
};

// Three calls trace the wait: the first only notes the time, the second at 40 seconds changes
// nothing, and the third at 45.9 seconds resets the counter.
TEST_F(SelfHealingTests, AStaleCounterIsResetAfterFortyFiveSecondsWithoutUploadingRows) {
    // The tickets are held for the whole test, so the drop from three to zero can only come from
    // the reset and not from a release.
    std::vector<UploadTracker::Ticket> tickets;
    for (int i = 0; i < 3; ++i) {
        tickets.push_back(uploads.increment());
    }
    run(engine->resetDesyncedUploadCounter());
    EXPECT_EQ(run(engine->uploadCounterStaleSince()), now());
    advance(40.0);
    run(engine->resetDesyncedUploadCounter());
    EXPECT_EQ(uploads.activeUploads(), 3);
    EXPECT_TRUE(logs.lines("ProjectService").empty());

    // 40 + 5.9 gives 45.9 seconds, just past the limit. The log line expected below says 45s, so
    // the seconds are cut off and not rounded to 46.
    advance(5.9);
    run(engine->resetDesyncedUploadCounter());
    EXPECT_EQ(uploads.activeUploads(), 0);
    // The reset also clears the noted time, so a later mismatch has to wait from the beginning.
    EXPECT_FALSE(run(engine->uploadCounterStaleSince()).has_value());
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "ProjectService",
                      "[ProjectService] Upload counter desynced (counter=3, DB uploading=0) for 45s — "
                      "resetting to unblock uploads"));
}

// Covers the two states in which no wait may be running: a row that really is uploading, and a
// counter at zero.
TEST_F(SelfHealingTests, AnUploadingRowOrAZeroCounterStartsTheWaitAgain) {
    auto ticket = uploads.increment();
    run(engine->resetDesyncedUploadCounter());
    ASSERT_TRUE(run(engine->uploadCounterStaleSince()).has_value());

    insertPart(PartRow{.filepath = file("screen-1.m4s"), .status = S::uploading});
    // 50 seconds would be enough for a reset, so the counter staying at 1 below is owed to the
    // uploading row alone.
    advance(50.0);
    run(engine->resetDesyncedUploadCounter());
    EXPECT_FALSE(run(engine->uploadCounterStaleSince()).has_value());
    EXPECT_EQ(uploads.activeUploads(), 1);

    // With the rows deleted, only the counter could still start a wait; releasing the ticket
    // brings it to zero, and the next call must note no time.
    run(queue->deleteAll());
    ticket.release();
    run(engine->resetDesyncedUploadCounter());
    EXPECT_FALSE(run(engine->uploadCounterStaleSince()).has_value());
}

// Only uploading rows whose last attempt is more than 60 seconds old are touched. What then
// happens depends on the row: back to pending with a backoff, failed when its tries are used up,
// or marked removed when its file is gone.
TEST_F(SelfHealingTests, UploadsStuckForMoreThanAMinuteGoThroughTheFailureBookkeeping) {
    const auto fresh = file("screen-1.m4s");
    const auto exactlyAMinute = file("screen-2.m4s");
    const auto stuck = file("screen-3.m4s");
    const auto lastChance = file("screen-4.m4s");
    const auto gone = (package("take.quorvia") / "screen-5.m4s").string();
    const auto noAttempt = file("screen-6.m4s");
    insertPart(PartRow{.filepath = fresh, .status = S::uploading, .lastUploadAttemptAt = ago(10)});
    // Exactly 60 seconds is not yet stuck; the limit is exclusive, and the row at 60.5 seconds
    // below is the first one past it.
    insertPart(PartRow{.filepath = exactlyAMinute, .status = S::uploading, .lastUploadAttemptAt = ago(60)});
    insertPart(PartRow{
        .filepath = stuck, .status = S::uploading, .failedUploads = 2, .lastUploadAttemptAt = ago(60.5)});
    // With 15 failures already counted, the one added by the recovery is the sixteenth, which ends
    // in failed and not in another retry.
    insertPart(PartRow{.filepath = lastChance,
                       .status = S::uploading,
                       .failedUploads = 15,
                       .lastUploadAttemptAt = ago(600)});
    // No file was written for this path, so the row leaves the upload cycle as manually removed
    // and does not go back to pending.
    insertPart(PartRow{.filepath = gone, .status = S::uploading, .lastUploadAttemptAt = ago(600)});
    // Without an attempt time there is no age to measure, so the row is left uploading however
    // long it has been there.
    insertPart(PartRow{.filepath = noAttempt, .status = S::uploading});

    run(engine->recoverStuckUploads());

    EXPECT_EQ(statusOf(fresh), S::uploading);
    EXPECT_EQ(statusOf(exactlyAMinute), S::uploading);
    EXPECT_EQ(statusOf(noAttempt), S::uploading);
    const auto recovered = part(stuck);
    EXPECT_EQ(recovered->partStatus(), S::pending);
    EXPECT_EQ(recovered->failedUploads, 3);
    // Asserted and not just expected, because the next check dereferences the optional.
    ASSERT_TRUE(recovered->backoffUntil.has_value());
    // The stuck row goes from 2 to 3 failures, and the delay is 60 seconds grown by 1.2 for each
    // failure after the first: 60 * 1.2 * 1.2 = 86.4 seconds. The tolerance absorbs floating-point
    // error.
    EXPECT_NEAR(recovered->backoffUntil->timeIntervalSince(now()), 60.0 * 1.2 * 1.2, 1e-6);
    EXPECT_EQ(statusOf(lastChance), S::failed);
    EXPECT_EQ(statusOf(gone), S::manuallyRemoved);
    EXPECT_TRUE(logs.contains("[ProjectService] Recovering stuck upload: " + stuck));
    // A lower bound, one for each of the three rows that changed: the count runs from the
    // fixture's construction, so it may include notifications posted before the pass.
    EXPECT_GE(queueChanges, 3);
}

// A missing file is tolerated at 10 seconds of age but not at 30, so the grace period includes its
// end: a part exactly 30 seconds old is already removed.
TEST_F(SelfHealingTests, PendingPartsWhoseFileIsGoneAreRemovedAfterTheGracePeriod) {
    const auto folder = package("take.quorvia");
    const auto young = (folder / "screen-1.m4s").string();
    const auto old = (folder / "screen-2.m4s").string();
    const auto backedOff = (folder / "screen-3.m4s").string();
    const auto present = file("screen-4.m4s");
    insertPart(PartRow{.filepath = young, .createdAt = ago(10)});
    insertPart(PartRow{.filepath = old, .createdAt = ago(30)});
    insertPart(PartRow{.filepath = backedOff, .failedUploads = 3, .createdAt = ago(300)});
    // Sets a backoff ten minutes ahead, so this part is not due for upload. The check must mark it
    // all the same, since waiting for a retry does not bring its file back.
    queue->db().dbPool().write([&](db::Connection& c) {
        c.execute("UPDATE upload_parts SET backoffUntil = ? WHERE filepath = ?", now().addingSeconds(600),
                  backedOff);
    });
    insertPart(PartRow{.filepath = present, .createdAt = ago(300)});

    run(engine->markMissingFilesRemoved());

    EXPECT_EQ(statusOf(young), S::pending);
    EXPECT_EQ(statusOf(old), S::manuallyRemoved);
    EXPECT_EQ(statusOf(backedOff), S::manuallyRemoved);
    EXPECT_EQ(statusOf(present), S::pending);
    EXPECT_TRUE(
        logs.contains(LogLevel::error, "ProjectService",
                      "[ProjectService] File missing after grace period, marking as removed: " + old));
}

// Each path is paired with the status it should end with: pending where opening the path would
// reach a file, manually removed where it would not. A check working from folder listings has to
// give the same answers.
TEST_F(SelfHealingTests, TheMissingFileCheckAnswersAsAFileTestWouldForEveryKindOfPath) {
    const auto folder = package("take.quorvia");
    const auto present = file("screen-1.m4s");
    const auto gone = (folder / "screen-2.m4s").string();
    const auto link = (folder / "screen-3.m4s").string();
    // Links are judged by their target: this one leads to an existing file and stays pending,
    // while the dangling one below has an entry in the folder and still counts as gone.
    fs::create_symlink(present, link);
    const auto danglingLink = (folder / "screen-4.m4s").string();
    fs::create_symlink(folder / "nowhere.m4s", danglingLink);
    const auto inMissingFolder = (package("gone.quorvia") / "screen-1.m4s").string();
    // Uses a regular file as if it were a folder. The lookup cannot succeed, and that has to count
    // as a missing file and not as an error that leaves the part pending.
    const auto folderAsFile = (fs::path(present) / "screen-1.m4s").string();
    const auto dotted = (folder / "sub" / ".." / "screen-1.m4s").string();
    // The folder must exist for the dotted path to resolve, as the system walks through sub before
    // going back up to screen-1.m4s.
    fs::create_directories(folder / "sub");
    // The stored path is a file URL in which %20 stands for a space, so it has to be decoded
    // before it matches the file "camera 1.m4s" written next.
    const auto asUrl = "file://" + (folder / "camera%201.m4s").string();
    writeFile(folder / "camera 1.m4s", "media");
    const std::vector<std::pair<std::string, S>> cases = {
        {present, S::pending},
        {gone, S::manuallyRemoved},
        {link, S::pending},
        {danglingLink, S::manuallyRemoved},
        {inMissingFolder, S::manuallyRemoved},
        {folderAsFile, S::manuallyRemoved},
        {dotted, S::pending},
        {asUrl, S::pending},
    };
    // Rows go in with the same age and in the table's order, which is the order the log lines are
    // compared in at the end.
    for (const auto& [path, expected] : cases) {
        insertPart(PartRow{.filepath = path, .createdAt = ago(60)});
    }

    run(engine->markMissingFilesRemoved());

    std::vector<std::string> marked;
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(statusOf(path), expected) << path;
        if (expected == S::manuallyRemoved) {
            marked.push_back("[ProjectService] File missing after grace period, marking as removed: " + path);
        }
    }
    std::vector<std::string> lines;
    for (const auto& line : logs.texts()) {
        if (line.starts_with("[ProjectService] File missing")) {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(lines, marked); // one line per missing file, in the order the parts were queued
}

// Folder listings carry over from one check to the next; whatever changed in a folder since is still seen:
// a removed file, a folder replaced by another with the same time, and a change within the same tick of the
// file times right after a listing.
TEST_F(SelfHealingTests, ALaterCheckSeesFilesGoneSinceAnEarlierOne) {
    const auto folder = package("take.quorvia");
    // An old time that the test can put back after each change, so that the folder's time alone
    // does not give the change away.
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<std::string> paths;
    for (int n = 1; n <= 4; ++n) {
        paths.push_back(file("screen-" + std::to_string(n) + ".m4s"));
        insertPart(PartRow{.filepath = paths.back(), .sequence = n, .createdAt = ago(60)});
    }
    // Set after the files are written, because creating an entry moves the folder's own time.
    fs::last_write_time(folder, hourAgo);
    run(engine->markMissingFilesRemoved());
    for (const auto& path : paths) {
        EXPECT_EQ(statusOf(path), S::pending) << path;
    }

    fs::remove(paths[0]); // the folder's time moves on
    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(statusOf(paths[0]), S::manuallyRemoved);
    EXPECT_EQ(statusOf(paths[1]), S::pending);

    // The same name, another folder, the time set back to the one listed: paths[1] is not in it.
    fs::last_write_time(folder, hourAgo);
    // Makes the check list the folder at this exact time while paths[1] is still in it, so an
    // outdated listing exists for the replacement folder to be mistaken for.
    run(engine->markMissingFilesRemoved());
    fs::rename(folder, recordingsFolder() / "old.quorvia");
    fs::create_directories(folder);
    // Starts at 2 to leave screen-2 behind in the renamed folder; screen-1 was deleted earlier.
    for (std::size_t i = 2; i < paths.size(); ++i) {
        fs::rename(recordingsFolder() / "old.quorvia" / fs::path(paths[i]).filename(), paths[i]);
    }
    // Moving the files in changed the new folder's time. Setting it back leaves the folder's
    // identity as the difference to notice, not its time.
    fs::last_write_time(folder, hourAgo);
    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(statusOf(paths[1]), S::manuallyRemoved);
    EXPECT_EQ(statusOf(paths[2]), S::pending);

    // Listed right after a change, then changed again within the same tick (the time reads the same).
    const auto justNow = fs::file_time_type::clock::now();
    fs::last_write_time(folder, justNow);
    run(engine->markMissingFilesRemoved());
    fs::remove(paths[2]);
    // Removing the file moved the folder's time, so it is put back to the value already listed.
    // This stands in for two changes that fall on one tick of a coarse file clock.
    fs::last_write_time(folder, justNow);
    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(statusOf(paths[2]), S::manuallyRemoved);
    // The untouched file must stay pending through all the relistings, which rules out a check
    // that simply marks everything after a change.
    EXPECT_EQ(statusOf(paths[3]), S::pending);
}

// Between two checks only what may have changed is read again. While the folder stays as it was listed, a
// part is still tested once it is due: one pending again, one added since with an earlier time, and those
// still in their grace period at the earlier check.
TEST_F(SelfHealingTests, ALaterCheckSeesPartsPendingAgainAddedOrDueSinceAnEarlierOne) {
    const auto folder = package("take.quorvia");
    // No file exists for this path, but the row starts as uploading, so the first check passes
    // over it; it becomes pending only through the retry below.
    const auto youngRetried = (folder / "screen-1.m4s").string();
    const auto present = file("screen-2.m4s");
    const auto retried = (folder / "screen-3.m4s").string();
    const auto young = (folder / "screen-4.m4s").string();
    insertPart(PartRow{.filepath = youngRetried, .status = S::uploading, .createdAt = ago(10)});
    insertPart(PartRow{.filepath = present, .sequence = 2, .createdAt = ago(60)});
    insertPart(PartRow{.filepath = retried, .sequence = 3, .status = S::failed, .createdAt = ago(60)});
    insertPart(PartRow{.filepath = young, .sequence = 4, .createdAt = ago(10)});
    // The folder is not touched after this: the parts added later have no file, so nothing is
    // created in it and its time stays the same.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(statusOf(young), S::pending);

    // Both retried rows become pending again with their old creation times. This one is 60 seconds
    // old and is removed by the next check; the other is only 10 seconds old and still within its
    // grace period.
    run(queue->forceRetryPart(retried));
    run(queue->forceRetryPart(youngRetried));
    const auto late = (folder / "screen-5.m4s").string();
    // Queued last but dated 300 seconds back, earlier than the parts already checked. Looking only
    // for newer creation times would skip it.
    insertPart(PartRow{.filepath = late, .sequence = 5, .createdAt = ago(300)});
    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(statusOf(retried), S::manuallyRemoved);
    EXPECT_EQ(statusOf(late), S::manuallyRemoved);
    EXPECT_EQ(statusOf(youngRetried), S::pending);
    EXPECT_EQ(statusOf(young), S::pending);

    const auto fresh = (folder / "screen-6.m4s").string();
    insertPart(PartRow{.filepath = fresh, .sequence = 6});
    run(engine->markMissingFilesRemoved());
    // Brings the two parts that were 10 seconds old to 40, past the grace period, without any
    // change to the folder or to their rows.
    advance(30.0);
    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(statusOf(youngRetried), S::manuallyRemoved);
    EXPECT_EQ(statusOf(young), S::manuallyRemoved);
    EXPECT_EQ(statusOf(fresh), S::manuallyRemoved);
    EXPECT_EQ(statusOf(present), S::pending);
}

// A check that cannot read the queue may already have listed a changed folder again: the next one reads
// every part, so the file gone with that change is still found.
TEST_F(SelfHealingTests, ACheckAfterAFailedQueueReadStillSeesWhatChanged) {
    const auto folder = package("take.quorvia");
    const auto kept = file("screen-1.m4s");
    const auto removed = file("screen-2.m4s");
    insertPart(PartRow{.filepath = kept, .createdAt = ago(60)});
    insertPart(PartRow{.filepath = removed, .sequence = 2, .createdAt = ago(60)});
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(folder, hourAgo);
    run(engine->markMissingFilesRemoved());

    fs::remove(removed);
    // The new time differs from the listed one but is earlier, so the folder must count as changed
    // on any difference and not only when its time is newer.
    fs::last_write_time(folder, hourAgo - std::chrono::minutes(1));
    // Only reads are made to fail, so the check cannot fetch the parts.
    failDatabase([](db::DatabaseAccess access) { return access == db::DatabaseAccess::read; });
    run(engine->markMissingFilesRemoved());
    // Has to come before the status check below, which reads the queue itself.
    failDatabase(nullptr);
    EXPECT_TRUE(logs.containsSubstring("[SQLiteService] Failed to fetch uploads: "));
    // A failed read must leave the part as it was, so that the following check can still find it.
    EXPECT_EQ(statusOf(removed), S::pending);

    run(engine->markMissingFilesRemoved());
    EXPECT_EQ(statusOf(removed), S::manuallyRemoved);
    EXPECT_EQ(statusOf(kept), S::pending);
}

// The queue keeps the newest 10,000 requeues; a check that missed older ones reads every pending part.
TEST_F(SelfHealingTests, AfterMoreRequeuesThanTheQueueKeepsTheNextCheckReadsEveryPart) {
    const auto folder = package("take.quorvia");
    const auto present = file("screen-1.m4s");
    const auto retried = (folder / "screen-2.m4s").string();
    insertPart(PartRow{.filepath = present, .createdAt = ago(60)});
    insertPart(PartRow{.filepath = retried, .sequence = 2, .status = S::failed, .createdAt = ago(60)});
    fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
    run(engine->markMissingFilesRemoved());

    // Requeued first, which makes it the oldest entry once the 10,000 others follow: 10,001 in
    // all, one more than is kept.
    run(queue->forceRetryPart(retried));
    queue->db().dbPool().write([&](db::Connection& c) {
        // The recursion counts i from 1 to 10000, giving one row for each number. They are
        // inserted with a status other than pending, so that the update after it is what requeues
        // them.
        c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                  "INSERT INTO upload_parts (filepath, status, createdAt, failedUploads, uuid) "
                  "SELECT '/elsewhere/' || i, 5, ?, 0, 'OTHER' FROM n",
                  ago(60));
        c.execute("UPDATE upload_parts SET status = 0 WHERE uuid = 'OTHER'");
        // Takes the rows out of pending again before the check runs, so their nonexistent paths
        // play no part in it.
        c.execute("UPDATE upload_parts SET status = 5 WHERE uuid = 'OTHER'");
    });
    run(engine->markMissingFilesRemoved());
    // Neither the folder nor the remaining requeues point to this part, so it is found only if the
    // check falls back to reading all pending parts.
    EXPECT_EQ(statusOf(retried), S::manuallyRemoved);
    EXPECT_EQ(statusOf(present), S::pending);
}

// Runs the pass twice over the same old failure: first with a part uploading, when nothing may be
// deleted, then with that part turned into a pending one in backoff, when the cleanup goes ahead.
TEST_F(SelfHealingTests, TheCleanupPassWaitsForAQuietQueue) {
    const auto oldFailure = file("screen-1.m4s");
    insertPart(PartRow{.filepath = oldFailure, .status = S::failed, .createdAt = ago(8 * 86400.0)});
    insertPart(PartRow{.filepath = file("screen-2.m4s"), .sequence = 2, .status = S::uploading});

    run(engine->runCleanupPass());
    EXPECT_TRUE(part(oldFailure).has_value()); // nothing at all while a part uploads

    // A pending part still waiting for its backoff does not hold the cleanup back.
    queue->db().dbPool().write([&](db::Connection& c) {
        // Selected by sequence 2, the row that was uploading. Its backoff ends 600 seconds ahead,
        // so it cannot start an upload during the pass.
        c.execute("UPDATE upload_parts SET status = 0, backoffUntil = ? WHERE sequence = 2",
                  now().addingSeconds(600));
    });
    // A finished recording whose rows are all removed is purged after 72 hours.
    insertPart(PartRow{
        .filepath = "/gone/a.m4s", .uuid = "OLD", .status = S::removed, .createdAt = ago(73 * 3600.0)});
    // The two removed rows have different uuids, so they count as separate recordings. At 73 and
    // 71 hours they lie one hour on either side of the limit, and only the older may go.
    insertPart(PartRow{
        .filepath = "/gone/b.m4s", .uuid = "RECENT", .status = S::removed, .createdAt = ago(71 * 3600.0)});

    run(engine->runCleanupPass());
    EXPECT_FALSE(part(oldFailure).has_value());
    EXPECT_TRUE(fs::exists(oldFailure)); // the failed part's file stays
    EXPECT_FALSE(part("/gone/a.m4s").has_value());
    EXPECT_TRUE(part("/gone/b.m4s").has_value());
    EXPECT_TRUE(logs.contains("[ProjectService] removeFailedUploads: part " + oldFailure));
}

} // namespace
} // namespace qv
