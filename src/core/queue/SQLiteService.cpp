/*
 * Builds the upload queue service, publishes its counters and runs its database maintenance, with
 * shared helpers that classify errors for logging. A counter refresh takes a ticket, reads a
 * snapshot through the database pool and posts the result to the main executor, where a gate drops
 * it if a newer one was already applied. Retries and posted jobs hold the service weakly, so they
 * do not keep it alive.
 */
#include "core/queue/SQLiteService.h"

#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteServiceSupport.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/NotificationCenter.h"
#include "platform/sqlite/DatabaseError.h"

#include <algorithm>

namespace qv {

using queue_detail::Failure;
using queue_detail::FailureLog;

namespace queue_detail {

// Rethrows the stored exception to sort it by type. The first matching handler wins, so the
// specific types must stay ahead of std::exception. The pointer must not be null, since rethrowing
// a null one is undefined.
Failure Failure::of(std::exception_ptr error) {
    Failure failure;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError& e) {
        // Set in this branch alone; publishSnapshot relies on it to tell a read worth repeating
        // from a real failure.
        failure.cancelled = true;
        failure.localized = e.what();
        failure.printed = "CancellationError()";
    } catch (const SQLiteService::UploadError& e) {
        failure.localized = e.description();
        failure.printed = std::string(e.caseName());
    } catch (const db::DatabaseError& e) {
        failure.uniqueViolation = e.isUniqueViolation();
        failure.localized = e.description();
        failure.printed = e.printedDescription();
    } catch (const std::exception& e) {
        failure.localized = describeError(e);
        failure.printed = db::printedDescription(e);
    } catch (...) {
        failure.localized = failure.printed = "unknown error";
    }
    return failure;
}

// Joins message and error text with nothing in between, so the caller's message must end with its
// own separator.
void logFailure(const QuorviaLogger& logger, FailureLog style, const std::string& message,
                const Failure& failure) {
    switch (style) {
    case FailureLog::errorLocalized:
        logger.error(message + failure.localized);
        break;
    case FailureLog::errorPrinted:
        logger.error(message + failure.printed);
        break;
    case FailureLog::logPrinted:
        logger.log(message + failure.printed);
        break;
    }
}

// Escapes the LIKE wildcards so that text matches literally: a_b% becomes a\_b\%. The backslash is
// escaped too, or it would act on the character after it. SQLite has no default escape character,
// so the query must declare the backslash with an ESCAPE clause.
std::string likeLiteral(const std::string& text) {
    std::string pattern;
    pattern.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return pattern;
}

} // namespace queue_detail

std::string_view SQLiteService::UploadError::caseName() const noexcept {
    switch (kind_) {
    case Kind::partNotFound:
        return "partNotFound";
    case Kind::fileNotFound:
        return "fileNotFound";
    case Kind::saveFailed:
        return "saveFailed";
    }
    // Reached only for a value outside the enum; without a default case, compilers can warn about
    // a new kind that has no name here.
    return "unknown";
}

std::shared_ptr<SQLiteService> SQLiteService::create(bool inMemory, Options options) {
    // std::make_shared cannot reach the private constructor. Shared ownership is required, because
    // weak_from_this() yields an empty pointer otherwise and the posted counter updates would do
    // nothing.
    return std::shared_ptr<SQLiteService>(new SQLiteService(inMemory, std::move(options)));
}

SQLiteService::SQLiteService(bool inMemory, Options options) : options_(std::move(options)) {
    // Must come first: it fills the shared slot that the next line reads.
    DatabaseManager::makeShared(inMemory, options_.database);
    db_ = DatabaseManager::shared();
}

SQLiteService::~SQLiteService() = default;

Date SQLiteService::now() const {
    const Clock& clock = options_.clock != nullptr ? *options_.clock : Clock::current();
    return Date::fromTimePoint(clock.wallNow());
}

Executor& SQLiteService::background() const {
    return options_.backgroundExecutor != nullptr ? *options_.backgroundExecutor : ThreadPool::shared();
}

// ---- Counters
// ------------------------------------------------------------------------------------------------------

SQLiteService::StatusSnapshot SQLiteService::readUploadStatusSnapshot(db::Connection& c) {
    StatusSnapshot snapshot;
    c.forEach(QueueSql::kActiveRecordingsAndParts, [&snapshot](const db::Statement& row) {
        snapshot.activeRecordings = row.column<std::int64_t>(0);
        snapshot.activeParts = row.column<std::int64_t>(1);
    });
    // With nothing active the second query is skipped and the zeros publish a percentage of 0.
    if (snapshot.activeRecordings == 0) {
        return StatusSnapshot{};
    }
    snapshot.liveParts = c.fetchValue<std::int64_t>(QueueSql::kLivePartCount).value_or(0);
    return snapshot;
}

Task<void> SQLiteService::updateUploadStatus() {
    // Taken before the read, so tickets follow the order in which refreshes began. If ticket 4's
    // read ends after ticket 5 was applied, its older numbers are dropped.
    const std::uint64_t ticket = uploadStatusApplyGate_.issueTicket();
    std::optional<StatusSnapshot> snapshot;
    std::exception_ptr error;
    try {
        auto read = db_->dbPool().readAsync([](db::Connection& c) { return readUploadStatusSnapshot(c); });
        snapshot = co_await std::move(read);
    } catch (...) {
        // Kept for publishSnapshot instead of thrown, so a failed read does not fail the operation
        // that asked for the refresh.
        error = std::current_exception();
    }
    publishSnapshot(ticket, snapshot, error);
}

// Without an error the snapshot must hold a value, as it is dereferenced unchecked. After an error
// the counters keep their last values.
void SQLiteService::publishSnapshot(std::uint64_t ticket, std::optional<StatusSnapshot> snapshot,
                                    std::exception_ptr error) {
    if (error) {
        const Failure failure = Failure::of(error);
        if (failure.cancelled) {
            logger_.debug(
                "[SQLiteService] Upload status read cancelled \u2014 retrying detached so the final snapshot "
                "still lands");
            // Runs apart from the cancelled caller and takes a new ticket, so its result ranks
            // after refreshes begun earlier.
            detach(background(), [weak = weak_from_this()]() -> Task<void> {
                if (auto self = weak.lock()) {
                    co_await self->updateUploadStatus();
                }
            });
        } else {
            logger_.error("[SQLiteService] Failed to update upload status: " + failure.localized);
        }
        return;
    }
    MainExecutor::post([weak = weak_from_this(), ticket, snapshot = *snapshot] {
        if (auto self = weak.lock()) {
            self->applySnapshot(ticket, snapshot);
        }
    });
}

void SQLiteService::applySnapshot(std::uint64_t ticket, StatusSnapshot snapshot) {
    if (!uploadStatusApplyGate_.tryApply(ticket)) {
        logger_.debug("[SQLiteService] Dropped stale upload-status snapshot (ticket " +
                      std::to_string(ticket) + ", count " + std::to_string(snapshot.activeRecordings) + ")");
        return;
    }
    pendingCount_.set(snapshot.activeRecordings);
    double percentage = 0.0;
    // Guards the division. With 8 live parts and 2 active, (8 - 2) / 8 gives 75 percent; with 1000
    // live and 1 active, 99.9 is capped to 99, so unfinished work does not show as complete.
    if (snapshot.liveParts >= 1) {
        percentage = static_cast<double>(snapshot.liveParts - snapshot.activeParts) /
                     static_cast<double>(snapshot.liveParts) * 100.0;
        percentage = std::min(percentage, 99.0);
    }
    pendingPercentage_.set(percentage);
}

Task<void> SQLiteService::refreshUploadStatus() {
    co_await updateUploadStatus();
}

Task<void> SQLiteService::postQueueChanged() {
    // Moves the rest of this coroutine to the main executor, where the notification has to be
    // posted.
    co_await onMain();
    NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged));
}

Task<void> SQLiteService::refreshAndNotify() {
    // A failed counter read is handled inside this call, so the notification still follows.
    co_await updateUploadStatus();
    co_await postQueueChanged();
}

Task<void> SQLiteService::warmUp() {
    co_await updateUploadStatus();
    co_await loadSegmentCache();
}

// ---- Maintenance
// ---------------------------------------------------------------------------------------------------

void SQLiteService::vacuum() {
    db_->dbPool().vacuum();
}

Task<void> SQLiteService::incrementalVacuum(std::int64_t pages) {
    // PRAGMA arguments cannot be bound; the text holds nothing but the formatted integer.
    const std::string sql = "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
    auto write = db_->dbPool().writeAsync([sql](db::Connection& c) { c.executeScript(sql); });
    co_await std::move(write);
}

Task<void> SQLiteService::deleteAll() {
    auto write = db_->dbPool().writeAsync([](db::Connection& c) {
        c.execute("DELETE FROM uploads");
        c.execute("DELETE FROM upload_parts");
    });
    co_await std::move(write);
    // Locked only after the await, so the mutex is not held while suspended. If the write throws,
    // this point is not reached and the cache stays as it was.
    std::lock_guard lock(cacheLock_);
    segmentCache_.clear();
}

Task<void> SQLiteService::awaitBeforeRetry() {
    // Copied into a local, so replacing the hook during the wait does not disturb the running one.
    // An exception from it reaches the caller.
    BeforeRetryHook hook = onBeforeRetry_.get();
    if (hook) {
        co_await hook();
    }
}

} // namespace qv
