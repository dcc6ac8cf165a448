// Recording rows, backend identifiers and clean-up.

#include "core/model/PathConverter.h"
#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/SQLiteServiceSupport.h"

namespace qv {

using queue_detail::Failure;
using queue_detail::FailureLog;
using queue_detail::readOr;

// The creation time is taken when the method runs, not when the writer gets to the job. Errors are
// not caught here, unlike in the setters below, so the caller learns when the recording was not
// stored.
Task<void> SQLiteService::addUpload(std::string uuid, std::string projectJson) {
    // Re-adding a known recording (a repaired project description) must not lose its backend identifiers: the
    // upload engine would otherwise create a second backend recording for it.
    auto write = db_->dbPool().writeAsync([uuid, projectJson, when = now()](db::Connection& c) {
        c.execute(QueueSql::kUpsertUpload, uuid, when, projectJson);
    });
    co_await std::move(write);
}

// An empty optional means that there is no such recording; a failed read is thrown instead.
Task<std::optional<Upload>> SQLiteService::fetchUpload(std::string uuid) {
    auto read = db_->dbPool().readAsync(
        [uuid](db::Connection& c) { return c.fetchOne(QueueSql::kUploadByUUID, &Upload::fromRow, uuid); });
    co_return co_await std::move(read);
}

// Writes both identifiers in one statement, so a reader cannot find the new recording id beside
// the old share id. A failure is logged and goes no further: the caller gets no sign that the
// identifiers were not saved.
Task<void> SQLiteService::setRecordingDetails(std::string uuid, std::optional<std::string> recordingId,
                                              std::optional<std::string> shareId) {
    std::exception_ptr error;
    try {
        auto write = db_->dbPool().writeAsync([uuid, recordingId, shareId](db::Connection& c) {
            c.execute(QueueSql::kSetRecordingDetails, recordingId, shareId, uuid);
        });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::logPrinted,
                   "[SQLiteService] Failed to set setRecordingDetails: ", Failure::of(error));
    }
}

// Passes only the recording id, for when no share id is to be written along with it. Failures end
// in the log, as in setRecordingDetails.
Task<void> SQLiteService::setRecordingId(std::string uuid, std::optional<std::string> recordingId) {
    std::exception_ptr error;
    try {
        auto write = db_->dbPool().writeAsync([uuid, recordingId](db::Connection& c) {
            c.execute(QueueSql::kSetRecordingId, recordingId, uuid);
        });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::logPrinted,
                   "[SQLiteService] Failed to set recording id: ", Failure::of(error));
    }
}

Task<std::vector<Upload>> SQLiteService::fetchUnassignedUploads() {
    auto query = readOr(
        &db_->dbPool(),
        [](db::Connection& c) {
            return c.fetchAll(QueueSql::kUnassignedUploads, &Upload::fromRow,
                              rawValue(UploadPartStatus::pending), rawValue(UploadPartStatus::uploading));
        },
        std::vector<Upload>{}, logger_, FailureLog::logPrinted,
        "[SQLiteService] Failed to fetch unassigned uploads: ");
    co_return co_await std::move(query);
}

// The single-recording form binds no part status, whereas the overload above passes pending and
// uploading to its statement. It returns a list all the same, empty if the recording does not
// match or the read failed.
Task<std::vector<Upload>> SQLiteService::fetchUnassignedUploads(std::string uuid) {
    auto query = readOr(
        &db_->dbPool(),
        [uuid](db::Connection& c) { return c.fetchAll(QueueSql::kUnassignedUpload, &Upload::fromRow, uuid); },
        std::vector<Upload>{}, logger_, FailureLog::logPrinted,
        "[SQLiteService] Failed to fetch unassigned uploads: ");
    co_return co_await std::move(query);
}

// Removes the row first and the cached timing afterwards, so the cache changes only once the
// database has.
Task<void> SQLiteService::deleteRecordingPart(std::string filepath) {
    std::optional<UploadPart> deleted;
    std::exception_ptr error;
    try {
        auto write =
            db_->dbPool().writeAsync([path = PathConverter::normalizedPath(filepath)](db::Connection& c) {
                // Lookup and deletion share one write job, so no other write can change the row in
                // between. The part is handed back because its uuid, type and sequence are needed
                // to find the cache entry; the path alone does not give them.
                auto part = c.fetchOne(QueueSql::kPartByPath, UploadPart::Decoder{}, path);
                if (part) {
                    // The path is normalised again so that the deletion uses the same form as the
                    // lookup.
                    c.execute(QueueSql::kDeletePartByPath, PathConverter::normalizedPath(part->filepath));
                }
                return part;
            });
        deleted = co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::logPrinted,
                   "[SQLiteService] Failed to delete recording part: ", Failure::of(error));
        co_return;
    }
    // Empty when no part had this path; nothing was deleted then and the cache stays as it is.
    if (deleted) {
        std::lock_guard lock(cacheLock_);
        if (auto entry = segmentCache_.find(segmentCacheKey(deleted->uuid, deleted->type));
            entry != segmentCache_.end()) {
            // Only this sequence goes. The track keeps its entry, even an empty one, so
            // cachedStartTime still treats it as cached.
            entry->second.erase(deleted->sequence);
        }
    }
}

// Returns false only when the write failed, and then neither the cache nor the observers are
// touched. The number of deleted rows is not checked, so an unknown uuid also gives true.
Task<bool> SQLiteService::deleteRecording(std::string uuid) {
    std::exception_ptr error;
    try {
        // Parts and recording go in the same job, so a reader does not find one without the other.
        auto write = db_->dbPool().writeAsync([uuid](db::Connection& c) {
            c.execute(QueueSql::kDeletePartsOfRecording, uuid);
            c.execute(QueueSql::kDeleteUpload, uuid);
        });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::logPrinted,
                   "[SQLiteService] Failed to delete recording: ", Failure::of(error));
        co_return false;
    }
    {
        // Only this recording's tracks: the keys are uuid + "-" + type, and another uuid may begin with this
        // one.
        std::lock_guard lock(cacheLock_);
        const std::string prefix = uuid + "-";
        std::erase_if(segmentCache_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    }
    // Runs after the block above has released the lock: a coroutine may resume on another thread,
    // and a mutex must be unlocked by the thread that locked it.
    co_await refreshAndNotify();
    co_return true;
}

// Removes the parts of finished recordings older than the clean-up age, then refreshes the upload
// status.
Task<void> SQLiteService::deleteUploads() {
    // The search runs in a read, so the writer (and the recorders' inserts) never waits for it; the write
    // repeats the test for each recording found, as a part may have been added or changed in between.
    const Date cutoff = now().addingSeconds(-kCleanupAgeSeconds);
    std::exception_ptr error;
    try {
        auto read = db_->dbPool().readAsync([cutoff](db::Connection& c) {
            return c.fetchColumn<std::string>(QueueSql::kFinishedRecordings, cutoff);
        });
        const auto finished = co_await std::move(read);
        // With nothing to delete the writer is left alone, but the status update at the end still
        // runs.
        if (!finished.empty()) {
            auto write = db_->dbPool().writeAsync([cutoff, finished](db::Connection& c) {
                for (const auto& uuid : finished) {
                    // Uses the same cutoff as the search, so a recording cannot qualify merely
                    // because time has passed since. A missing value or 0 means it no longer
                    // qualifies, and it is skipped.
                    if (c.fetchValue<std::int64_t>(QueueSql::kIsFinishedRecording, cutoff, uuid)
                            .value_or(0)) {
                        c.execute(QueueSql::kDeleteFinishedParts, uuid);
                    }
                }
            });
            co_await std::move(write);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Reached by a failure of either the search or the write; the status is not refreshed then.
    if (error) {
        logFailure(logger_, FailureLog::logPrinted,
                   "[SQLiteService] Failed to delete uploads: ", Failure::of(error));
        co_return;
    }
    co_await updateUploadStatus();
}

} // namespace qv
