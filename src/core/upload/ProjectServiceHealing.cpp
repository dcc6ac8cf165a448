// Self-healing passes: the active-upload counter that disagrees with the queue, parts left uploading by a
// lost task, pending parts whose file is gone, and the periodic cleanup of finished recordings and of the
// database.

#include "core/model/PathConverter.h"
#include "core/queue/SQLiteService.h"
#include "core/queue/UploadQueueNotifications.h"
#include "core/upload/ProjectService.h"
#include "core/upload/UploadTracker.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/base/NotificationCenter.h"

#include <cmath>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr double kStuckUploadThreshold = 60.0;
constexpr double kMissingFileGrace = 30.0;
constexpr std::int64_t kIncrementalVacuumPages = 100;

} // namespace

Task<std::optional<Date>> ProjectService::uploadCounterStaleSince() {
    co_await hop(executor_);
    co_return uploadCounterStaleSince_;
}

Task<void> ProjectService::resetDesyncedUploadCounter() {
    co_await hop(executor_);
    const std::int64_t counter = uploadTracker().activeUploads();
    const auto uploading = co_await sqliteService_->fetchUploads(UploadPartStatus::uploading);
    assertOnStrand();
    if (counter < 1 || !uploading.empty()) {
        uploadCounterStaleSince_.reset();
        co_return;
    }
    if (!uploadCounterStaleSince_) {
        uploadCounterStaleSince_ = now();
        co_return;
    }
    const double elapsed = now().timeIntervalSince(*uploadCounterStaleSince_);
    if (elapsed < kUploadCounterStaleTimeout) {
        co_return;
    }
    logger_.warning("[ProjectService] Upload counter desynced (counter=" + std::to_string(counter) +
                    ", DB uploading=0) for " +
                    std::to_string(static_cast<std::int64_t>(std::trunc(elapsed))) +
                    "s — resetting to unblock uploads");
    uploadTracker().reset();
    uploadCounterStaleSince_.reset();
}

Task<void> ProjectService::recoverStuckUploads() {
    co_await hop(executor_);
    const auto uploading = co_await sqliteService_->fetchUploads(UploadPartStatus::uploading);
    assertOnStrand();
    for (const auto& part : uploading) {
        if (!part.lastUploadAttemptAt ||
            now().timeIntervalSince(*part.lastUploadAttemptAt) <= kStuckUploadThreshold) {
            continue;
        }
        // A slow upload still running is not stuck: charging it a failure would hand the part to a second
        // upload while the first may yet succeed.
        if (isUploadInFlight(PathConverter::normalizedPath(part.filepath))) {
            continue;
        }
        logger_.log("[ProjectService] Recovering stuck upload: " + part.filepath);
        const auto recovery = co_await attempt(
            sqliteService_->fileUploadFailed(PathConverter::normalizedPath(part.filepath), false));
        assertOnStrand();
        if (recovery.failure) {
            logger_.error("[ProjectService] Failed to recover stuck uploads: " + *recovery.failure);
            co_return;
        }
        co_await sqliteService_->updateUploadStatus();
        co_await onMain();
        NotificationCenter::defaultCenter().post(std::string(kUploadQueueChanged));
        co_await hop(executor_);
    }
}

Task<void> ProjectService::markMissingFilesRemoved() {
    co_await hop(executor_);
    const auto pending = co_await sqliteService_->fetchUploads(UploadPartStatus::pending);
    assertOnStrand();
    const Date cutoff = now().addingSeconds(-kMissingFileGrace);
    for (const auto& part : pending) {
        if (part.createdAt > cutoff) {
            continue;
        }
        const std::string path = PathConverter::normalizedPath(part.filepath);
        auto test = [path] {
            return fs::exists(fs::path(path));
        };
        if (co_await performIO(std::move(test))) {
            continue;
        }
        logger_.warning("[ProjectService] File missing after grace period, marking as removed: " + path);
        co_await sqliteService_->markPartManuallyRemoved(path);
        assertOnStrand();
    }
}

Task<void> ProjectService::runCleanupPass() {
    co_await hop(executor_);
    const auto ready = co_await sqliteService_->fetchPendingUploads();
    const auto uploading = co_await sqliteService_->fetchUploads(UploadPartStatus::uploading);
    assertOnStrand();
    if (!ready.empty() || !uploading.empty()) {
        co_return;
    }
    auto cleanup = [this]() -> Task<void> {
        co_await cleanupUploadedRecordings();
        co_await removeFailedUploads();
    };
    const auto cleaned = co_await attempt(cleanup());
    assertOnStrand();
    if (cleaned.failure) {
        logger_.error("[ProjectService] Cleanup task failed: " + *cleaned.failure);
        co_return;
    }
    co_await sqliteService_->deleteRemovedUploads();
    const auto vacuum = co_await attempt(sqliteService_->incrementalVacuum(kIncrementalVacuumPages));
    assertOnStrand();
    if (vacuum.failure) {
        logger_.debug("[ProjectService] Incremental vacuum skipped: " + *vacuum.failure);
    }
    if (urlSession_) {
        auto session = urlSession_;
        co_await session->flush();
    }
}

} // namespace qv
