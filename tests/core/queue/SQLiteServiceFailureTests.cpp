// What every operation does when its database function fails.

#include "QueueTestSupport.h"

#include "platform/sqlite/DatabaseError.h"

#include <functional>

namespace qv {
namespace {

using testing::QueueChangedCounter;

class SQLiteServiceFailureTests : public testing::QueueTest {};

// Runs a table of service calls against a database that fails on each access, and pins how each
// one reports it: by a log line, by an exception, or by both. The fixture inserts no rows, so an
// empty result alone would prove nothing; the log line or the exception is what shows that the
// failure path was taken.
TEST_F(SQLiteServiceFailureTests, EachOperationReportsInItsOwnStyle) {
    // The bare message, as description() returns it. Some operations log this form and others the
    // longer one below, and the comparison is exact, so swapping them in the service breaks a
    // case.
    const std::string localized = "disk I/O error";
    // The form that includes the code: for error 10 the log line ends in "SQLite error 10: disk
    // I/O error".
    const std::string printed = "SQLite error 10: disk I/O error";
    struct Case {
        std::string message; // the one log line expected (empty: none)
        // Compared only when message isn't empty; in the silent cases the value is a filler.
        LogLevel level;      // of that line
        bool throws;         // whether the error reaches the caller
        // Takes the fixture as well as the service, because run() is what drives the returned task
        // to its end.
        std::function<bool(SQLiteService&, SQLiteServiceFailureTests&)> call; // true: the empty/absent result
    };
    using F = SQLiteServiceFailureTests;
    // No entry has both an empty message and throws set to false, so a failure is never expected
    // to vanish unseen. Keep that when adding an operation.
    const std::vector<Case> cases = {
        {"[SQLiteService] Failed to fetch pending uploads: " + printed, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchPendingUploads()).empty();
         }},
        {"[SQLiteService] Failed to fetch pending uploads: " + printed, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             // The variant limited to one recording must log the same text as the unfiltered call
             // above.
             return t.run(s.fetchPendingUploads("A")).empty();
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             // The caller has to learn that the status wasn't stored, so the error passes through
             // and nothing is logged. The true after it is reached only if the call wrongly
             // succeeds, and then the throws check fails.
             t.run(s.setFileUploadStatus("/p", UploadPartStatus::pending));
             return true;
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             t.run(s.fileUploadFailed("/p", false));
             return true;
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             t.run(s.fileUploadFailedWithShortBackoff("/p"));
             return true;
         }},
        {"[SQLiteService] Failed to update part to manuallyRemoved: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             t.run(s.markPartManuallyRemoved("/p"));
             // There is no result to inspect, so true merely satisfies the emptyResult check that
             // applies when nothing was thrown.
             return true;
         }},
        {"[SQLiteService] Failed to mark parts as failed: " + printed, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             t.run(s.markAllPartsFailed("A"));
             return true;
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             t.run(s.markRecordingPartsFailed("A"));
             return true;
         }},
        {"[SQLiteService] Failed to retry failed recording: " + printed, LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             // Logs and rethrows, so this case checks both the line and the exception;
             // clearBackoff below behaves alike.
             t.run(s.retryFailedRecording("A"));
             return true;
         }},
        {"[SQLiteService] Failed to force retry part: " + printed, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             t.run(s.forceRetryPart("/p"));
             return true;
         }},
        {"[SQLiteService] Failed to clear backoff for recording: " + printed, LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             t.run(s.clearBackoff("A"));
             return true;
         }},
        {"[SQLiteService] Failed to fetch upload part with filepath: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             // The failure looks like a missing part to the caller: the result is absent, and only
             // the log tells the two apart.
             return !t.run(s.fetchUploadPart("/p"));
         }},
        {"[SQLiteService] Failed to fetch uploads: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchTrackParts("A", "screen")).empty();
         }},
        {"[SQLiteService] Failed to fetch uploads: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchAllUploadedParts()).empty();
         }},
        {"[SQLiteService] Failed to fetch upload parts: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchRecordingPendingParts("A")).empty();
         }},
        {"[SQLiteService] Failed to fetch upload parts with share: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchUploadPartsWithShare(UploadPartStatus::failed)).empty();
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             // The three segment fetches throw instead of returning an empty list, so a caller can
             // tell "no segments" from "could not read". The empty() call isn't reached when they
             // do.
             return t.run(s.fetchUploadedSegments("A", "screen")).empty();
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchPendingSegments("A", "screen")).empty();
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchUploadingSegments("A", "screen")).empty();
         }},
        {"[SQLiteService] Failed to check for final JSON: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             // A failed lookup answers false, so the negation turns the expected answer into true.
             return !t.run(s.hasFinalJson("A", "screen"));
         }},
        {"[SQLiteService] Failed to check for uploaded final JSON: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return !t.run(s.isFinalJsonUploaded("A", "screen"));
         }},
        {"[SQLiteService] Failed to fetch UUIDs with uploaded segments: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchUUIDsWithUploadedSegments()).empty();
         }},
        {"[SQLiteService] Failed to fetch uploaded types: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchUploadedTypes("A")).empty();
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             // Throws rather than returning a sum, so a failed read can't pass for a duration of
             // zero.
             t.run(s.sumDurationsBefore("A", "screen", 3));
             return true;
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             t.run(s.addUpload("A", "{}"));
             return true;
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             // Unlike fetchUploadPart, which logs and returns nothing, this lookup lets the error
             // reach the caller.
             return !t.run(s.fetchUpload("A"));
         }},
        {"[SQLiteService] Failed to set setRecordingDetails: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             t.run(s.setRecordingDetails("A", "r", "s"));
             return true;
         }},
        {"[SQLiteService] Failed to set recording id: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             t.run(s.setRecordingId("A", "r"));
             return true;
         }},
        {"[SQLiteService] Failed to fetch unassigned uploads: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchUnassignedUploads()).empty();
         }},
        {"[SQLiteService] Failed to fetch unassigned uploads: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchUnassignedUploads("A")).empty();
         }},
        {"[SQLiteService] Failed to delete recording part: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             t.run(s.deleteRecordingPart("/p"));
             return true;
         }},
        {"[SQLiteService] Failed to delete recording: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             return !t.run(s.deleteRecording("A")); // reported, so the uploads window can say so
         }},
        {"[SQLiteService] Failed to delete uploads: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             t.run(s.deleteUploads());
             return true;
         }},
        {"[SQLiteService] Failed to fetch in-progress recording summaries: " + localized, LogLevel::error,
         false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchInProgressRecordingSummaries()).empty();
         }},
        {"[SQLiteService] Failed to fetch failed recording summaries: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchFailedRecordingSummaries()).empty();
         }},
        {"[SQLiteService] Failed to fetch recently completed uploads: " + localized, LogLevel::error, false,
         [](SQLiteService& s, F& t) {
             return t.run(s.fetchRecentlyCompletedUploads(50)).empty();
         }},
        {"[SQLiteService] Failed to fetch upload parts: " + printed, LogLevel::notice, false,
         [](SQLiteService& s, F& t) {
             // Shares its message prefix with fetchRecordingPendingParts but not the rest: here
             // the text includes the code and the level is notice, there it is the bare message at
             // error.
             return t.run(s.fetchActivePartCounts()).empty();
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             t.run(s.incrementalVacuum(100));
             return true;
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F& t) {
             t.run(s.deleteAll());
             return true;
         }},
        {"", LogLevel::error, true,
         [](SQLiteService& s, F&) {
             // Called without run(), as it is not a task: the exception comes straight out of the
             // call, and the fixture parameter stays unnamed.
             s.vacuum();
             return true;
         }},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The index matters because silent cases have no message: a failure in setFileUploadStatus
        // shows as "case 2: " and nothing more.
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.message);
        // All cases share one service and one log capture, so lines from the previous case must go
        // before the count below means anything.
        logs.clear();
        // Created anew for each case, so its count starts at zero and covers this call alone.
        QueueChangedCounter posts;
        // Switched on only now, after SetUp has created the service with a working database.
        failDatabase(true);
        bool threw = false;
        bool emptyResult = false;
        try {
            // run() drains the executor before it returns or rethrows, so log lines and posts from
            // the task's queued work are in place when they are checked.
            emptyResult = c.call(*service, *this);
        } catch (const db::DatabaseError& error) {
            threw = true;
            // Only DatabaseError is caught. The std::logic_error that run() throws for an
            // unfinished task escapes and fails the test instead of counting as a reported
            // failure.
            EXPECT_EQ(error.description(), localized);
        }
        // Restored before the checks, since the ASSERT below can leave the test body early.
        failDatabase(false);
        EXPECT_EQ(threw, c.throws);
        // When the call threw, emptyResult kept its initial false and says nothing, so it is
        // checked only otherwise.
        if (!threw) {
            EXPECT_TRUE(emptyResult);
        }
        const auto lines = logs.lines("SQLiteService");
        if (c.message.empty()) {
            EXPECT_TRUE(lines.empty()) << logs.dump();
        } else {
            // An ASSERT, because lines[0] is read next and would be out of range with no lines. It
            // also rejects a failure that is logged twice.
            ASSERT_EQ(lines.size(), 1u) << logs.dump();
            EXPECT_EQ(lines[0].text, c.message);
            EXPECT_EQ(lines[0].level, c.level);
        }
        // An operation that changed nothing must not announce a change to the queue's observers.
        EXPECT_EQ(posts.count(), 0);
        // The queue starts empty, so the published count must still be 0; a failed read or write
        // may not disturb it.
        EXPECT_EQ(service->pendingCount().get(), 0);
    }
}

} // namespace
} // namespace qv
