// Part uploads: the scan of a batch, the per-part backoff gate, the start of an upload (network gate, file
// check, slot) and the two upload task bodies (shared POST policy; presigned PUT).

#include "core/api/APIService.h"
#include "core/api/APIServiceErrors.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/model/PathConverter.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "core/upload/UploadPolicyManager.h"
#include "core/upload/UploadSlot.h"
#include "core/upload/UploadTracker.h"
#include "platform/async/Combinators.h"
#include "platform/async/Hop.h"
#include "platform/base/Json.h"
#include "platform/net/HttpTypes.h"
#include "platform/net/URLParser.h"

#include <filesystem>

namespace qv {

namespace {

// Looks for the extension anywhere in the path and with exact case: clip.m4s.part counts as media,
// clip.MP4 does not.
bool isMediaFile(const std::string& filepath) {
    return filepath.find(".mp4") != std::string::npos || filepath.find(".m4a") != std::string::npos ||
           filepath.find(".m4s") != std::string::npos;
}

std::string lastPathComponent(const std::string& filepath) {
    return std::filesystem::path(filepath).filename().string();
}

// What the failure handling needs of a caught exception (a catch block cannot await).
struct CaughtFailure {
    std::string description;
    bool recordingGone = false; // the backend answered 410 for the recording
    bool timedOut = false;
};

CaughtFailure classify(const std::exception& error) {
    CaughtFailure failure;
    failure.description = describeError(error);
    if (const auto* e = dynamic_cast<const Error*>(&error)) {
        // The domain is part of the test, so the number 410 from another kind of error does not
        // mark the recording as gone.
        failure.recordingGone = e->is(kHttpErrorDomain, 410);
        failure.timedOut = URLError::is(*e, URLError::timedOut);
    }
    // Catches timeouts that arrive as another exception type and show only in their text. For an
    // UploadError the text is not consulted, so the words alone do not make it a timeout.
    if (!dynamic_cast<const UploadError*>(&error) &&
        failure.description.find("timed out") != std::string::npos) {
        failure.timedOut = true;
    }
    return failure;
}

// Gives the diagnostics counter back when the upload task ends, on every path.
struct NetworkUploadScope {
    NetworkUploadDiagnostics* diagnostics;
    explicit NetworkUploadScope(NetworkUploadDiagnostics* d) : diagnostics(d) {
        // The diagnostics are optional: with a null pointer neither the constructor nor the
        // destructor does anything.
        if (diagnostics) {
            diagnostics->beginNetworkUpload();
        }
    }
    ~NetworkUploadScope() {
        if (diagnostics) {
            diagnostics->endNetworkUpload();
        }
    }
    // A copy would report the end of the same upload twice.
    NetworkUploadScope(const NetworkUploadScope&) = delete;
    NetworkUploadScope& operator=(const NetworkUploadScope&) = delete;
};

} // namespace

// ---- Scan -------------------------------------------------------------------------------------------------

Task<void> ProjectService::processPendingUploads(std::vector<UploadPart> parts) {
    co_await hop(executor_);
    if (parts.empty()) {
        co_return;
    }
    const std::string directory = std::filesystem::path(parts.front().filepath).parent_path().string();
    // Logs only when the count or the folder differs from the last line logged: repeated batches
    // of 3 parts from one folder give one line, and a batch of 2 gives another. The folder is that
    // of the first part.
    if (!lastLoggedUploadFound_ || lastLoggedUploadFound_->first != parts.size() ||
        lastLoggedUploadFound_->second != directory) {
        logger_.log("[ProjectService] Found " + std::to_string(parts.size()) + " new uploads in " +
                    directory);
        lastLoggedUploadFound_ = std::make_pair(parts.size(), directory);
    }
    // The scans run side by side, so a slow lookup does not hold up the others. whenAll returns
    // when the scans have ended, by which time uploads are started but not necessarily finished.
    std::vector<Task<void>> children;
    children.reserve(parts.size());
    for (auto& part : parts) {
        children.push_back(scanPart(std::move(part)));
    }
    co_await whenAll(std::move(children));
}

Task<void> ProjectService::scanPart(UploadPart part) {
    co_await hop(executor_);
    std::optional<Upload> upload;
    std::optional<std::string> readError;
    // A failed lookup ends the scan of this part alone; caught here, it does not reach whenAll and
    // the other parts.
    try {
        upload = co_await sqliteService_->fetchUpload(part.uuid);
    } catch (const std::exception& error) {
        readError = describeError(error);
    }
    onStrand_.check();
    if (readError) {
        logger_.error("[ProjectService] Failed to process upload: " + *readError);
        co_return;
    }
    if (!upload) {
        logger_.log("[ProjectService] No upload for part " + lastPathComponent(part.filepath));
        co_return;
    }
    if (!upload->recordingId) {
        co_return; // the part waits until the backend recording exists
    }
    co_await uploadPart(std::move(part), *upload->recordingId);
}

Task<void> ProjectService::uploadPart(UploadPart part, std::string recordingId) {
    co_await hop(executor_);
    // The end of the backoff is open: with a backoff until 12:00:30, the part is refused at
    // 12:00:29 and goes ahead at 12:00:30. A refused part is simply left for a later pass.
    if (part.backoffUntil && now() < *part.backoffUntil) {
        logger_.log("[ProjectService] " + part.filepath + " back off until " +
                    part.backoffUntil->description());
        co_return;
    }
    // The last argument is skipPenalty; uploads started by the scan pass false, so the queue is
    // told of a failure without the penalty being waived.
    if (usePolicyBasedUpload_) {
        co_await uploadFragmentUsingSharedPolicy(part.filepath, recordingId, part.uuid, false);
    } else {
        co_await uploadFragment(part.filepath, recordingId, part.uuid, false);
    }
}

// ---- Start of one upload ----------------------------------------------------------------------------------

NetworkGate ProjectService::networkGate(bool hasUsableInterface, std::optional<Date> restorationStarted,
                                        Date now) noexcept {
    // Tested before the interface, so a usable interface does not open the gate during the grace
    // period. A start time older than the timeout no longer counts, which keeps one that was never
    // cleared from blocking uploads for good; at exactly the timeout the gate is still shut.
    if (restorationStarted && now.timeIntervalSince(*restorationStarted) <= kNetworkRestorationTimeout) {
        return NetworkGate::restoring;
    }
    return hasUsableInterface ? NetworkGate::open : NetworkGate::noNetwork;
}

bool ProjectService::passesNetworkGate() {
    switch (networkGate(networkMonitor_->hasUsableInterface(), networkRestorationStarted_, now())) {
    case NetworkGate::open:
        return true;
    case NetworkGate::restoring:
        logger_.log("[ProjectService] Network restoring, will retry upload later");
        return false;
    case NetworkGate::noNetwork:
        logger_.log("[ProjectService] No network, will not attempt upload");
        return false;
    }
    // Only a value outside the enumerators gets here, and it is refused.
    return false;
}

// Must run on the engine. Nothing in it awaits, so the gate, the file check and the claim happen
// in one go. An empty result leaves the part's row untouched, and a later pass can offer the part
// again.
std::optional<UploadSlot> ProjectService::claimUpload(const std::string& filepath) {
    if (!passesNetworkGate()) {
        return std::nullopt;
    }
    const std::string normalized = PathConverter::normalizedPath(filepath);
    // This overload reports a failed test through the code instead of throwing; such a file reads
    // as absent and is not started now.
    std::error_code ec;
    if (!std::filesystem::exists(normalized, ec)) {
        return std::nullopt; // the missing-file pass deals with it
    }
    // One upload per part at a time: a part stays pending until its task marks it uploading, so a later pass
    // may offer it again meanwhile.
    return UploadSlot::claim(uploadsInFlight_, uploadTracker(), normalized);
}

Executor& ProjectService::uploadExecutor() const {
    // The utility executor is used only if the recording state calls for that priority and one was
    // supplied; the option may be null, and then the engine's own task executor serves.
    if (uploadPriority(recordingState_) == UploadTaskPriority::utility &&
        options_.utilityExecutor != nullptr) {
        return *options_.utilityExecutor;
    }
    return taskExecutor();
}

Task<void> ProjectService::uploadFragmentUsingSharedPolicy(std::string filepath, std::string recordingId,
                                                           std::string uuid, bool skipPenalty) {
    co_await hop(executor_);
    auto slot = claimUpload(filepath);
    if (!slot) {
        co_return;
    }
    // The call returns without waiting for the upload. The slot moves into the detached task, so
    // the claim lasts as long as the upload does, and the strings are moved in so that the task
    // depends on nothing of the caller's.
    detach(uploadExecutor(), sharedPolicyUploadTask(weak_from_this(), std::move(*slot), std::move(filepath),
                                                    std::move(recordingId), std::move(uuid), skipPenalty));
}

// Starts like the shared-policy route and claims from the same uploadsInFlight_, so a part cannot
// be running on both routes at once.
Task<void> ProjectService::uploadFragment(std::string filepath, std::string recordingId, std::string uuid,
                                          bool skipPenalty) {
    co_await hop(executor_);
    auto slot = claimUpload(filepath);
    if (!slot) {
        co_return;
    }
    detach(uploadExecutor(), presignedUploadTask(weak_from_this(), std::move(*slot), std::move(filepath),
                                                 std::move(recordingId), std::move(uuid), skipPenalty));
}

// ---- Shared-policy upload task ----------------------------------------------------------------------------

Task<void> ProjectService::sharedPolicyUploadTask(std::weak_ptr<ProjectService> weak, UploadSlot slot,
                                                  std::string filepath, std::string recordingId,
                                                  std::string uuid, bool skipPenalty) {
    // Held for the whole upload, unlike in the timer loops, so the engine cannot be destroyed
    // while the body uses its members.
    auto self = weak.lock();
    if (!self) {
        co_return; // the slot gives the count back
    }
    {
        // The block ends before the slot is released, so the diagnostics count has already dropped
        // when the part can be claimed again.
        NetworkUploadScope diagnostics(self->options_.diagnostics);
        co_await self->runSharedPolicyUpload(filepath, recordingId, uuid, skipPenalty);
    }
    slot.release();
}

Task<void> ProjectService::runSharedPolicyUpload(std::string filepath, std::string recordingId,
                                                 std::string uuid, bool skipPenalty) {
    // The queue is addressed by the normalised path, while the upload reads the file from the path
    // as given.
    const std::string normalized = PathConverter::normalizedPath(filepath);
    bool policyExpired = false;
    std::optional<CaughtFailure> failure;
    try {
        std::map<std::string, std::string> metadata{{"part-name", lastPathComponent(filepath)}};
        if (isMediaFile(filepath)) {
            const UploadPart row = co_await m3u8Service_->fetchPartMeta(sqliteService_, normalized);
            // A start or duration the row does not have leaves its key out of the metadata instead
            // of sending a zero.
            if (row.startTime) {
                metadata["fragment-start"] = json::swiftDoubleText(*row.startTime);
            }
            if (row.duration) {
                metadata["fragment-duration"] = json::swiftDoubleText(*row.duration);
            }
        }
        // Set before the network work, so the queue does not list the part as pending meanwhile.
        // Every way out below has to move the row on; one left in this state by a lost task is
        // what recoverStuckUploads looks for.
        co_await sqliteService_->setFileUploadStatus(normalized, UploadPartStatus::uploading);
        co_await sqliteService_->updateUploadStatus();
        const UploadPolicy policy = co_await policyManager_->getPolicy(recordingId, uuid, apiService_);
        const UploadOutcome outcome = co_await uploadWithPolicy(
            std::filesystem::path(filepath), policy.policy.url, policy.policy.fields, metadata);
        if (outcome.succeeded()) {
            co_await sqliteService_->setFileUploadStatus(normalized, UploadPartStatus::uploaded);
            co_await sqliteService_->updateUploadStatus();
            // A success clears the count, so earlier timeouts do not add up with later ones.
            co_await resetConsecutiveTimeouts();
            co_return;
        }
        // A 403 is taken as an expired policy. Dropping the cached one makes the next attempt
        // fetch another, and the flag sends the part to resetForPromptRetry below instead of
        // fileUploadFailed.
        if (outcome.failure->statusCode() == 403) {
            logger_.log("[ProjectService] Policy may have expired for " + recordingId +
                        ", invalidating cache");
            co_await policyManager_->invalidatePolicy(recordingId);
            policyExpired = true;
        }
        logger_.error("[ProjectService] Policy upload failed for " + filepath + ": " +
                      outcome.failure->description());
        // Thrown so that a refused upload meets the same handling as an exception from the steps
        // before it.
        throw *outcome.failure;
    } catch (const std::exception& error) {
        failure = classify(error);
    }

    // Success has returned inside the try, so failure is set from here on. A recording that is
    // gone fails all its parts at once, and the return skips the timeout count and the handling of
    // this single part.
    if (failure->recordingGone) {
        logger_.warning("[ProjectService] Recording " + uuid +
                        " returned 410 - recording not found on server. Marking all parts as failed.");
        co_await policyManager_->invalidatePolicy(recordingId);
        co_await sqliteService_->markPartsAsFailed(uuid);
        co_return;
    }
    // Recorded for the engine as a whole; the part's own row is still dealt with below.
    if (failure->timedOut) {
        co_await recordUploadTimeout();
    }
    try {
        if (policyExpired) {
            co_await sqliteService_->resetForPromptRetry(normalized);
            logger_.log(
                "[ProjectService] uploadFragmentUsingSharedPolicy: policy expired, reset for prompt retry: " +
                filepath);
        } else {
            co_await sqliteService_->fileUploadFailed(normalized, skipPenalty);
            logger_.error("[ProjectService] uploadFragmentUsingSharedPolicy: " + failure->description);
        }
    } catch (const std::exception&) {
        // The row is gone (an invalid part was pruned) or the queue refused the write: nothing more to
        // record.
    }
}

Task<void> ProjectService::resetConsecutiveTimeouts() {
    // The upload task may be running on the utility executor, so the counter is changed only after
    // moving to the engine.
    co_await hop(executor_);
    consecutiveTimeouts_ = 0;
}

// ---- Presigned-URL upload task ----------------------------------------------------------------------------

Task<void> ProjectService::presignedUploadTask(std::weak_ptr<ProjectService> weak, UploadSlot slot,
                                               std::string filepath, std::string recordingId,
                                               std::string uuid, bool skipPenalty) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    co_await self->runPresignedUpload(filepath, recordingId, uuid, skipPenalty);
    slot.release();
}

// The backend creates the fragment and names the URL for the PUT. Failures are kept only as text
// here: a 403, a 410 and a timeout get no treatment of their own, and each goes to
// fileUploadFailed.
Task<void> ProjectService::runPresignedUpload(std::string filepath, std::string recordingId, std::string uuid,
                                              bool skipPenalty) {
    const std::string normalized = PathConverter::normalizedPath(filepath);
    std::optional<std::string> failure;
    try {
        std::optional<double> fragmentStart;
        std::optional<double> fragmentDuration;
        if (isMediaFile(filepath)) {
            const UploadPart row = co_await m3u8Service_->fetchPartMeta(sqliteService_, normalized);
            fragmentStart = row.startTime;
            fragmentDuration = row.duration;
        }
        co_await sqliteService_->setFileUploadStatus(normalized, UploadPartStatus::uploading);
        co_await sqliteService_->updateUploadStatus();
        const Part part = co_await apiService_->createFragmentUpload(
            std::filesystem::path(filepath), recordingId, uuid, fragmentStart, fragmentDuration);
        // An address that does not parse becomes an exception before any bytes are sent, and takes
        // the same failure path as a refused upload.
        if (!parseURL(part.putUrl).has_value()) {
            throw Error("ProjectService", -1, "PUT URL missing");
        }
        // Taken after the backend has answered, so the time measured leaves out the request for
        // the URL.
        const auto started = clock_->continuousNow();
        const UploadOutcome outcome =
            co_await uploadToPresignedURL(std::filesystem::path(filepath), part.putUrl);
        if (!outcome.succeeded()) {
            logger_.error("[ProjectService] Upload failed for " + filepath + ": " +
                          outcome.failure->description());
            throw *outcome.failure;
        }
        co_await completedUpload(outcome);
        const auto size = co_await fileSize(filepath);
        // The size serves only the log line; without it the upload still counts as successful.
        if (size) {
            const double elapsed = std::chrono::duration<double>(clock_->continuousNow() - started).count();
            const double speed = static_cast<double>(*size) / elapsed / 1'048'576.0;
            logger_.log("[ProjectService] Upload successful - speed was " + json::swiftDoubleText(speed) +
                        " Mbps for " + filepath);
        }
        // Comes after completedUpload, so an exception from that step leads to the failure path
        // and not to a row marked uploaded.
        co_await sqliteService_->setFileUploadStatus(normalized, UploadPartStatus::uploaded);
        co_await sqliteService_->updateUploadStatus();
        co_return;
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    // Reached only after the catch, so failure holds a text. The queue write has its own try,
    // which keeps its exception from leaving the detached task.
    try {
        co_await sqliteService_->fileUploadFailed(normalized, skipPenalty);
        logger_.error("[ProjectService] try upload fragment: " + *failure);
    } catch (const std::exception&) {
        // Nothing more to record (see the shared-policy route).
    }
}

} // namespace qv
