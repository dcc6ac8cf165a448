// Part status transitions, backoff and the ready selection.

#include "core/model/PathConverter.h"
#include "core/queue/QueueStatements.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/SQLiteServiceSupport.h"
#include "platform/async/MainExecutor.h"
#include "platform/base/NotificationCenter.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace qv {

using queue_detail::Failure;
using queue_detail::FailureLog;

namespace {

// Expects a path already passed through PathConverter::normalizedPath, and gives an empty optional
// when no row matches. Callers run it inside their write, so the lookup and the update that
// follows share one database function.
std::optional<UploadPart> partByPath(db::Connection& c, const std::string& normalizedPath) {
    return c.fetchOne(QueueSql::kPartByPath, UploadPart::Decoder{}, normalizedPath);
}

// The error_code overload reports trouble by returning false instead of throwing, so a path that
// cannot be examined counts as absent.
bool fileExists(const std::string& storedPath) {
    std::error_code ec;
    return std::filesystem::exists(PathConverter::normalizedPath(storedPath), ec);
}

} // namespace

// Shares the limited overload, with kAllRows as the limit, so both select parts by the same
// statement and handle failures alike.
Task<std::vector<UploadPart>> SQLiteService::fetchPendingUploads() {
    co_return co_await fetchFirstPendingUploads(kAllRows);
}

Task<std::vector<UploadPart>> SQLiteService::fetchPendingUploads(std::string uuid) {
    co_return co_await fetchFirstPendingUploads(std::move(uuid), kAllRows);
}

Task<std::vector<UploadPart>> SQLiteService::fetchFirstPendingUploads(std::int64_t limit) {
    auto query = queue_detail::readOr(
        &db_->dbPool(),
        [when = now(), limit](db::Connection& c) {
            return c.fetchAll(QueueSql::kReadyParts, UploadPart::Decoder{},
                              rawValue(UploadPartStatus::pending), when, limit);
        },
        std::vector<UploadPart>{}, logger_, FailureLog::errorPrinted,
        "[SQLiteService] Failed to fetch pending uploads: ");
    co_return co_await std::move(query);
}

Task<SQLiteService::UploadsLeft> SQLiteService::fetchUploadsLeft(std::int64_t readyLimit) {
    // One hand-off to the database instead of two: the engine asks this after every pass.
    struct Read {
        UploadsLeft left;
        std::exception_ptr readyError;
        std::exception_ptr uploadingError;
    };
    auto read = [when = now(), readyLimit](db::Connection& c) {
        Read r;
        // Each query has its own try block, so a failure in the first still lets the second run
        // and keeps its count.
        try {
            r.left.ready = c.fetchAll(QueueSql::kReadyParts, UploadPart::Decoder{},
                                      rawValue(UploadPartStatus::pending), when, readyLimit)
                               .size();
        } catch (...) {
            r.readyError = std::current_exception();
        }
        try {
            r.left.uploading = c.fetchAll(QueueSql::kPartsWithStatus, UploadPart::Decoder{},
                                          rawValue(UploadPartStatus::uploading))
                                   .size();
        } catch (...) {
            r.uploadingError = std::current_exception();
        }
        return r;
    };
    Read r;
    try {
        r = co_await db_->dbPool().readAsync(std::move(read));
    } catch (...) {
        // When the read as a whole fails, neither count is known: both errors are set, both
        // messages are logged below, and the counts keep their initial values.
        r.readyError = r.uploadingError = std::current_exception();
    }
    // Logging waits until the read is over. The two messages use different styles, printed for
    // ready parts and localized for uploading ones.
    if (r.readyError) {
        queue_detail::logFailure(
            logger_, FailureLog::errorPrinted,
            "[SQLiteService] Failed to fetch pending uploads: ", Failure::of(r.readyError));
    }
    if (r.uploadingError) {
        queue_detail::logFailure(logger_, FailureLog::errorLocalized,
                                 "[SQLiteService] Failed to fetch uploads: ", Failure::of(r.uploadingError));
    }
    co_return r.left;
}

// Same failure handling as the overload without a uuid, but the statement takes the uuid between
// the time and the limit.
Task<std::vector<UploadPart>> SQLiteService::fetchFirstPendingUploads(std::string uuid, std::int64_t limit) {
    auto query = queue_detail::readOr(
        &db_->dbPool(),
        [when = now(), uuid, limit](db::Connection& c) {
            return c.fetchAll(QueueSql::kReadyPartsOfRecording, UploadPart::Decoder{},
                              rawValue(UploadPartStatus::pending), when, uuid, limit);
        },
        std::vector<UploadPart>{}, logger_, FailureLog::errorPrinted,
        "[SQLiteService] Failed to fetch pending uploads: ");
    co_return co_await std::move(query);
}

// An unknown path is silently ignored, unlike in fileUploadFailedImpl, which throws for it. A
// database failure is not caught here and reaches the caller.
Task<void> SQLiteService::setFileUploadStatus(std::string filepath, UploadPartStatus status) {
    const std::string path = PathConverter::normalizedPath(filepath);
    auto write = db_->dbPool().writeAsync([path, status, when = now()](db::Connection& c) {
        auto part = partByPath(c, path);
        if (!part) {
            return;
        }
        // Only the move to uploading stamps the attempt time; other transitions leave the previous
        // stamp in place.
        if (status == UploadPartStatus::uploading) {
            part->lastUploadAttemptAt = when;
        }
        part->status = rawValue(status);
        part->update(c);
    });
    co_await std::move(write);
    // Only a return to pending announces a queue change, and only after the write has completed,
    // so observers that query the queue see the new status. The post is handed to the main
    // executor.
    if (status == UploadPartStatus::pending) {
        MainExecutor::post(
            [] { NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged)); });
    }
}

// Decides in one write what a failed attempt means for its part: ignore the report, mark the part
// removed, queue it again, or give up on it. The function returns whether the part was found;
// every found case ends in refreshAndNotify, while an unknown path throws partNotFound.
Task<void> SQLiteService::fileUploadFailedImpl(std::string filepath, bool skipPenalty, bool shortBackoff) {
    const std::string path = PathConverter::normalizedPath(filepath);
    const Date when = now();
    RandomSource& random = options_.random != nullptr ? *options_.random : RandomSource::system();
    const double jitter = random.uniform(0.0, 0.1);

    // Capturing by reference works because this coroutine's frame, which holds path, when and
    // jitter, stays alive while it awaits the write.
    auto write = db_->dbPool().writeAsync([&](db::Connection& c) {
        auto part = partByPath(c, path);
        if (!part) {
            return false;
        }
        // A report that arrives after the part was stored belongs to a superseded attempt: uploading the part
        // again would only duplicate it.
        if (part->status == rawValue(UploadPartStatus::uploaded)) {
            logger_.debug("[SQLiteService] Ignored failure report for uploaded part " + part->filepath);
            return true;
        }
        // Without its file the part can't be uploaded again, so it leaves the queue instead of
        // going back to pending. The failure count is left alone.
        if (!fileExists(part->filepath)) {
            part->status = rawValue(UploadPartStatus::manuallyRemoved);
            part->update(c);
            return true;
        }
        part->status = rawValue(UploadPartStatus::pending);
        // With skipPenalty the part goes back to pending while its failure count and any existing
        // backoffUntil stay as they were.
        if (!skipPenalty) {
            // The exponent is the count before this failure, so the first failure has exponent 0
            // and waits kBaseDelay, the second kBaseDelay * kMultiplier, and so on up to
            // kMaxDelay.
            const std::int64_t earlier = part->failedUploads;
            part->failedUploads = earlier + 1;
            double delay =
                shortBackoff
                    ? kShortDelay
                    : std::min(kBaseDelay * std::pow(kMultiplier, static_cast<double>(earlier)), kMaxDelay);
            // Jitter adds up to a tenth so that parts failing together do not all retry together.
            // It comes after the cap, so the wait can exceed kMaxDelay: a delay of 100 with jitter
            // 0.05 becomes 105.
            delay += delay * jitter;
            part->backoffUntil = when.addingSeconds(delay);
            // Tests the count that includes this failure, so the failure that reaches
            // kFailureLimit is the one that turns pending into failed.
            if (part->failedUploads >= kFailureLimit) {
                part->status = rawValue(UploadPartStatus::failed);
            }
        }
        part->update(c);
        return true;
    });
    const bool found = co_await std::move(write);
    if (!found) {
        throw UploadError(UploadError::Kind::partNotFound);
    }
    co_await refreshAndNotify();
}

Task<void> SQLiteService::fileUploadFailed(std::string filepath, bool skipPenalty) {
    co_await fileUploadFailedImpl(std::move(filepath), skipPenalty, false);
}

// The short delay still carries the penalty: the failure is counted and can bring the part to
// kFailureLimit.
Task<void> SQLiteService::fileUploadFailedWithShortBackoff(std::string filepath) {
    co_await fileUploadFailedImpl(std::move(filepath), false, true);
}

// Database failures are logged and not passed on; in that case the refresh is skipped too.
Task<void> SQLiteService::markPartManuallyRemoved(std::string filepath) {
    std::exception_ptr error;
    try {
        auto write =
            db_->dbPool().writeAsync([path = PathConverter::normalizedPath(filepath)](db::Connection& c) {
                // Fetches every row with this path, where partByPath would return just one, so
                // duplicates would all be marked.
                auto parts = c.fetchAll(QueueSql::kPartByPath, UploadPart::Decoder{}, path);
                for (auto& part : parts) {
                    part.status = rawValue(UploadPartStatus::manuallyRemoved);
                    part.update(c);
                }
            });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::logPrinted,
                   "[SQLiteService] Failed to update part to manuallyRemoved: ", Failure::of(error));
        co_return;
    }
    logger_.log("[SQLiteService] Set part to manually removed " + filepath);
    co_await refreshAndNotify();
}

// Does the change in a single statement and swallows failures after logging them, whereas
// markRecordingPartsFailed updates row by row and lets failures reach its caller.
Task<void> SQLiteService::markAllPartsFailed(std::string uuid) {
    std::exception_ptr error;
    try {
        auto write = db_->dbPool().writeAsync(
            [uuid](db::Connection& c) { c.execute(QueueSql::kMarkAllPartsFailed, uuid); });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::errorPrinted,
                   "[SQLiteService] Failed to mark parts as failed: ", Failure::of(error));
        co_return;
    }
    co_await refreshAndNotify();
    logger_.log("[SQLiteService] Marked all parts as failed for recording " + uuid);
}

Task<void> SQLiteService::markRecordingPartsFailed(std::string uuid) {
    auto write = db_->dbPool().writeAsync([uuid](db::Connection& c) {
        auto parts = c.fetchAll(QueueSql::kPartsOfRecording, UploadPart::Decoder{}, uuid);
        // The loop checks no status: each part fetched for the recording becomes failed, whatever
        // it was before.
        for (auto& part : parts) {
            part.status = rawValue(UploadPartStatus::failed);
            part.update(c);
        }
    });
    co_await std::move(write);
    co_await refreshAndNotify();
}

// Waits for awaitBeforeRetry before touching the database. A failure is logged and then rethrown,
// so the caller learns that the retry did not happen.
Task<void> SQLiteService::retryFailedRecording(std::string uuid) {
    co_await awaitBeforeRetry();
    std::exception_ptr error;
    try {
        auto write = db_->dbPool().writeAsync([uuid](db::Connection& c) {
            auto parts = c.fetchAll(QueueSql::kFailedPartsOfRecording, UploadPart::Decoder{}, uuid,
                                    rawValue(UploadPartStatus::failed));
            for (auto& part : parts) {
                part.status = rawValue(UploadPartStatus::pending);
                // Clearing the count along with the backoff gives the part its full set of
                // attempts again, and its next failure starts from the base delay.
                part.failedUploads = 0;
                part.backoffUntil.reset();
                part.update(c);
            }
        });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::errorPrinted,
                   "[SQLiteService] Failed to retry failed recording: ", Failure::of(error));
        std::rethrow_exception(error);
    }
    co_await refreshAndNotify();
}

// Applies the same reset as retryFailedRecording to a single part, whatever its current status,
// but does not wait for awaitBeforeRetry and does not rethrow. An unknown path changes nothing,
// yet the refresh still runs.
Task<void> SQLiteService::forceRetryPart(std::string filepath) {
    std::exception_ptr error;
    try {
        auto write =
            db_->dbPool().writeAsync([path = PathConverter::normalizedPath(filepath)](db::Connection& c) {
                auto part = partByPath(c, path);
                if (!part) {
                    return;
                }
                part->status = rawValue(UploadPartStatus::pending);
                part->failedUploads = 0;
                part->backoffUntil.reset();
                part->update(c);
            });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::errorPrinted,
                   "[SQLiteService] Failed to force retry part: ", Failure::of(error));
        co_return;
    }
    co_await refreshAndNotify();
}

Task<void> SQLiteService::clearBackoff(std::string uuid) {
    co_await awaitBeforeRetry();
    std::exception_ptr error;
    try {
        // The time is read after awaitBeforeRetry has finished, so the selection uses the moment
        // of the write request and not that of the call.
        auto write = db_->dbPool().writeAsync([this, uuid, when = now()](db::Connection& c) {
            auto parts = c.fetchAll(QueueSql::kBackedOffPendingParts, UploadPart::Decoder{}, uuid,
                                    rawValue(UploadPartStatus::pending), when);
            for (auto& part : parts) {
                part.backoffUntil.reset();
                // The status needs no change, since the query is given pending as its status. The
                // failure count goes too, otherwise the next failure would resume the long delays.
                part.failedUploads = 0;
                part.update(c);
            }
            logger_.log("[SQLiteService] Cleared backoff for " + std::to_string(parts.size()) +
                        " parts in recording " + uuid);
        });
        co_await std::move(write);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        logFailure(logger_, FailureLog::errorPrinted,
                   "[SQLiteService] Failed to clear backoff for recording: ", Failure::of(error));
        // Rethrowing skips the refresh below, so observers are notified only after a successful
        // write.
        std::rethrow_exception(error);
    }
    co_await refreshAndNotify();
}

} // namespace qv
