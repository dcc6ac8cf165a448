// Summaries for the uploads window.

#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/SQLiteServiceSupport.h"

namespace qv {

using queue_detail::Failure;
using queue_detail::FailureLog;

namespace {

// The statuses are bound into the SQL as integers, so the raw values are unwrapped once here.
constexpr std::int64_t kPending = rawValue(UploadPartStatus::pending);
constexpr std::int64_t kUploading = rawValue(UploadPartStatus::uploading);
constexpr std::int64_t kUploaded = rawValue(UploadPartStatus::uploaded);

// The window queries' failure style: a cancelled caller gets a fresh CancellationError and nothing is logged;
// any other failure is logged and gives the empty result.
template <class F, class R = std::invoke_result_t<F&, db::Connection&>>
Task<R> windowQuery(db::DatabaseWriter* db, F fn, QuorviaLogger logger, std::string message) {
    // The exception is only stored in the handler; sorting cancellation from real failures happens
    // after the try block, once the read has ended.
    std::exception_ptr error;
    try {
        co_return co_await db->readAsync(std::move(fn));
    } catch (...) {
        error = std::current_exception();
    }
    const Failure failure = Failure::of(error);
    if (failure.cancelled) {
        throw CancellationError();
    }
    logger.error(message + failure.localized);
    co_return R{};
}

} // namespace

Task<std::vector<RecordingUploadSummary>> SQLiteService::fetchInProgressRecordingSummaries() {
    auto query = windowQuery(
        &db_->dbPool(),
        [when = now()](db::Connection& c) {
            // The values bind by position: one status triple, then the time, then three more
            // triples, 13 in all. Their order and number must stay in step with the placeholders
            // of the statement.
            return c.fetchAll(QueueSql::kInProgressSummaries, &RecordingUploadSummary::fromRow, kPending,
                              kUploading, kUploaded, when, kPending, kUploading, kUploaded, kPending,
                              kUploading, kUploaded, kPending, kUploading, kUploaded);
        },
        logger_, "[SQLiteService] Failed to fetch in-progress recording summaries: ");
    co_return co_await std::move(query);
}

Task<std::vector<FailedRecordingSummary>> SQLiteService::fetchFailedRecordingSummaries() {
    // An empty vector can mean either that nothing has failed or that the read did; only the log
    // tells them apart.
    auto query = windowQuery(
        &db_->dbPool(),
        [](db::Connection& c) {
            return c.fetchAll(QueueSql::kFailedSummaries, &FailedRecordingSummary::fromRow,
                              rawValue(UploadPartStatus::failed));
        },
        logger_, "[SQLiteService] Failed to fetch failed recording summaries: ");
    co_return co_await std::move(query);
}

Task<std::vector<Upload>> SQLiteService::fetchRecentlyCompletedUploads(std::int64_t limit) {
    auto query = windowQuery(
        &db_->dbPool(),
        [limit](db::Connection& c) {
            // The three statuses are bound ahead of limit, so limit fills the last placeholder.
            return c.fetchAll(QueueSql::kRecentlyCompletedUploads, &Upload::fromRow, kUploaded,
                              rawValue(UploadPartStatus::removed),
                              rawValue(UploadPartStatus::manuallyRemoved), limit);
        },
        logger_, "[SQLiteService] Failed to fetch recently completed uploads: ");
    co_return co_await std::move(query);
}

// Goes through readOr rather than windowQuery, so a cancelled caller gets the empty map here and
// not a CancellationError.
Task<std::map<std::string, std::int64_t>> SQLiteService::fetchActivePartCounts() {
    auto query = queue_detail::readOr(
        &db_->dbPool(),
        [](db::Connection& c) {
            std::map<std::string, std::int64_t> counts;
            c.forEach(QueueSql::kActivePartCounts, [&counts](const db::Statement& row) {
                // Assignment keeps the last row if a uuid were to repeat. A uuid without a row
                // gets no entry, so callers must handle a missing key.
                counts[row.column<std::string>("uuid")] = row.column<std::int64_t>("count");
            });
            return counts;
        },
        std::map<std::string, std::int64_t>{}, logger_, FailureLog::logPrinted,
        "[SQLiteService] Failed to fetch upload parts: ");
    co_return co_await std::move(query);
}

} // namespace qv
