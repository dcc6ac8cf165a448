// The outcome of a presigned PUT, and the engine's recoveries from stalled uploads: the cleanup after
// time-outs in a row and the reset before a manual retry.

#include "core/model/PathConverter.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/ProjectService.h"
#include "core/upload/UploadPolicyManager.h"
#include "core/upload/UploadTracker.h"
#include "platform/async/Hop.h"

#include <filesystem>

namespace qv {

// Settles the database after an upload, and tells the outcome through rows and logs rather than a
// return value. Success marks the row uploaded first and refreshes the overall status only once
// that write held, so the refresh does not run on a row still in its old state.
Task<void> ProjectService::completedUpload(UploadOutcome outcome) {
    co_await hop(executor_);
    if (outcome.succeeded()) {
        const std::string path = PathConverter::normalizedPath(outcome.fileURL.string());
        std::optional<std::string> writeError;
        try {
            co_await sqliteService_->setFileUploadStatus(path, UploadPartStatus::uploaded);
        } catch (const std::exception& error) {
            writeError = describeError(error);
        }
        if (writeError) {
            logger_.error("[ProjectService] completedUpload Success > setFileUploadStatus Error " +
                          *writeError);
            co_return;
        }
        co_await sqliteService_->updateUploadStatus();
        co_return;
    }

    const UploadError& failure = *outcome.failure;
    if (failure.filepath()) {
        const std::string path = PathConverter::normalizedPath(*failure.filepath());
        // With an error code, a path that cannot be examined counts as missing instead of
        // throwing. The row is marked failed only while the file still exists; for a vanished file
        // the failure is just logged.
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            std::optional<std::string> writeError;
            try {
                co_await sqliteService_->fileUploadFailed(path, false);
            } catch (const std::exception& error) {
                writeError = describeError(error);
            }
            if (writeError) {
                logger_.error("[ProjectService] completedUpload Failure > fileUploadFailed Error " +
                              *writeError);
                co_return;
            }
        }
    }
    logger_.error("[ProjectService] Error " + failure.description());
}

// Counts time-outs and, once kTimeoutThreshold is reached outside the cooldown, drops the network
// state that may be stuck. During the cooldown the count is left standing.
Task<void> ProjectService::recordUploadTimeout() {
    co_await hop(executor_);
    ++consecutiveTimeouts_;
    if (consecutiveTimeouts_ < kTimeoutThreshold) {
        co_return;
    }
    const Date current = now();
    if (lastTimeoutCleanup_ && current.timeIntervalSince(*lastTimeoutCleanup_) < kTimeoutCleanupCooldown) {
        co_return; // the next time-out after the cooldown cleans up at once
    }
    logger_.warning("[ProjectService] " + std::to_string(consecutiveTimeouts_) +
                    " consecutive timeouts detected - triggering URLSession cleanup");
    // Both values are set before the suspension at clearAll, so a time-out recorded meanwhile
    // counts from zero and meets the new cooldown instead of starting a second cleanup.
    lastTimeoutCleanup_ = current;
    consecutiveTimeouts_ = 0;
    if (urlSession_) {
        if (const auto tasks = urlSession_->taskCount(); tasks > 0) {
            logger_.log("[ProjectService] Cancelling " + std::to_string(tasks) +
                        " stale URLSession tasks due to timeouts");
            urlSession_->cancelAllTasks();
        }
    }
    co_await policyManager_->clearAll();
    uploadTracker().reset();
}

// Does the same cleanup as recordUploadTimeout, but at once, without threshold or cooldown.
// lastTimeoutCleanup_ stays untouched, so a manual retry neither starts nor shortens the cooldown
// of the automatic cleanup.
Task<void> ProjectService::resetForManualRetry() {
    co_await hop(executor_);
    logger_.log("[ProjectService] Clearing stale network state for manual retry");
    consecutiveTimeouts_ = 0;
    if (urlSession_) {
        if (const auto tasks = urlSession_->taskCount(); tasks > 0) {
            logger_.log("[ProjectService] Cancelling " + std::to_string(tasks) + " URLSession tasks");
            urlSession_->cancelAllTasks();
        }
    }
    co_await policyManager_->clearAll();
    uploadTracker().reset();
}

} // namespace qv
