// Freeing the disk and the queue: the files of uploaded recordings once every track's marker is up (or after
// six hours), the rows of parts failed for more than a week, and the whole trace of a cancelled or failed
// take. Removals stay inside the recordings folder and never follow a symbolic link.

#include "core/api/APIService.h"
#include "core/foundation/FileSystemService.h"
#include "core/model/PathConverter.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/ProjectService.h"
#include "core/upload/RecordingPaths.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"

#include <algorithm>
#include <map>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Seconds: 6 * 3600 = 21600. The wait is counted from the newest createdAt among the recording's
// uploaded parts, so a part created later starts it afresh.
constexpr double kFinalMarkerWait = 21600.0;
// Seconds: 7 * 86400 = 604800, counted from the part's createdAt and not from the moment it
// failed.
constexpr double kFailedPartRetention = 604800.0;

// The size test must come first: with a suffix longer than the text, the unsigned subtraction
// would wrap round and substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The match is case-sensitive, so "a.MP4" is kept. The ".json" entry lets marker files go together
// with the segments.
bool isRemovableFile(std::string_view filepath) {
    for (std::string_view suffix : {".mp4", ".m4s", ".m4a", ".json", ".csv"}) {
        if (endsWith(filepath, suffix)) {
            return true;
        }
    }
    return false;
}

std::string lastComponent(const std::string& filepath) {
    return fs::path(filepath).filename().string();
}

// What the removal of one part's file came to.
enum class FileOutcome { removed, kept, refused, absent, failed };

// Removes the file of one part (run on the I/O queue); the reason goes with a refusal or a failure.
std::pair<FileOutcome, std::string> removePartFile(const std::string& path, bool removable) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and goes on to the checks below.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
        return {FileOutcome::absent, {}};
    }
    // This comes before the refusal test, so a file of another kind is kept quietly, without the
    // warning that a refusal brings.
    if (!removable) {
        return {FileOutcome::kept, {}};
    }
    if (auto refusal = RecordingPaths::removalRefusal(path)) {
        return {FileOutcome::refused, std::move(*refusal)};
    }
    // remove returns false with no error when the file vanished after the status test. The fixed
    // text then stands in for the missing message, and the next pass finds the file absent.
    if (!fs::remove(path, ec) || ec) {
        return {FileOutcome::failed, ec ? ec.message() : "The file could not be removed"};
    }
    return {FileOutcome::removed, {}};
}

} // namespace

// Makes one pass: groups the uploaded parts by recording, asks finalMarkersUploaded about each
// recording, then hands the group to removeUploadedFiles or leaves it for a later pass. Recordings
// are handled one after another.
Task<void> ProjectService::cleanupUploadedRecordings() {
    co_await hop(executor_);
    const auto uploaded = co_await sqliteService_->fetchUploads(UploadPartStatus::uploaded);
    onStrand_.check();

    // Recordings in the order their first part came back.
    std::vector<std::string> order;
    // The map iterates by uuid, not by arrival, which is why the order is kept in a separate
    // vector.
    std::map<std::string, std::vector<UploadPart>> groups;
    for (const auto& part : uploaded) {
        auto& group = groups[part.uuid];
        // An empty group means operator[] has just created it, so each uuid enters the order once:
        // parts of A, B, A give the order A, B.
        if (group.empty()) {
            order.push_back(part.uuid);
        }
        group.push_back(part);
    }

    for (const auto& uuid : order) {
        const auto& parts = groups[uuid];
        if (!co_await finalMarkersUploaded(uuid)) {
            // front() is valid because a group exists only once a part has been put into it.
            Date newest = parts.front().createdAt;
            for (const auto& part : parts) {
                newest = std::max(newest, part.createdAt);
            }
            // With the newest part 7 hours old, 25200 > 21600 and control falls through to the
            // removal; at 2 hours, 7200 is not enough and the recording is skipped.
            if (now().timeIntervalSince(newest) > kFinalMarkerWait) {
                logger_.error("[ProjectService] Final JSON missing for UUID " + uuid +
                              " after 6 hours - proceeding with cleanup anyway");
            } else {
                logger_.log("[ProjectService] Skipping cleanup for UUID " + uuid +
                            " - waiting for all final JSON files");
                continue;
            }
        }
        co_await removeUploadedFiles(uuid, parts);
    }
}

// Stops at the first track that has uploaded segments but no uploaded marker: screen with a marker
// and audio without one gives false. A recording with no types gives true.
Task<bool> ProjectService::finalMarkersUploaded(std::string uuid) {
    const auto types = co_await sqliteService_->fetchUploadedTypes(uuid);
    onStrand_.check();
    for (const auto& type : types) {
        const auto segments = co_await attempt(sqliteService_->fetchUploadedSegments(uuid, type));
        onStrand_.check();
        // A failed query counts as a missing marker, so the files stay until the caller's six-hour
        // limit has passed.
        if (segments.failure) {
            logger_.error("[ProjectService] Cleanup: Failed to get uploaded segments for " + uuid + " type " +
                          type + " - skipping cleanup: " + *segments.failure);
            co_return false;
        }
        // A track without uploaded segments needs no marker here and must not hold back the
        // others.
        if (segments.value->empty()) {
            continue;
        }
        const bool markerUploaded = co_await sqliteService_->isFinalJsonUploaded(uuid, type);
        onStrand_.check();
        if (!markerUploaded) {
            co_return false;
        }
    }
    co_return true;
}

// Deals with the disk first and the row second for each part, so a file that could not be deleted
// keeps its row for another try. All other outcomes, kept and refused included, go on to mark the
// row removed.
Task<void> ProjectService::removeUploadedFiles(std::string uuid, std::vector<UploadPart> parts) {
    int removed = 0;
    int skipped = 0;
    int alreadyRemoved = 0;
    int failed = 0;
    for (const auto& part : parts) {
        const std::string path = PathConverter::normalizedPath(part.filepath);
        const bool removable = isRemovableFile(part.filepath) && !endsWith(part.filepath, ".m3u8");
        auto work = [path, removable] {
            return removePartFile(path, removable);
        };
        const auto [outcome, reason] = co_await performIO(std::move(work));
        onStrand_.check();
        switch (outcome) {
        case FileOutcome::removed:
            ++removed;
            break;
        case FileOutcome::kept:
            ++skipped;
            break;
        case FileOutcome::refused:
            // Outside the recordings folder or a link: the file is kept, like any file not ours to delete.
            logger_.warning("[ProjectService] Cleanup: keeping " + lastComponent(part.filepath) + ": " +
                            reason);
            ++skipped;
            break;
        // This also happens when an earlier pass deleted the file but could not update its row;
        // the row is now brought into line.
        case FileOutcome::absent:
            ++alreadyRemoved;
            break;
        case FileOutcome::failed:
            logger_.error("[ProjectService] Error removing file: " + lastComponent(part.filepath) +
                          ", error: " + reason);
            ++failed;
            continue; // the row stays uploaded; the next pass tries again
        }
        // Both updates sit in one coroutine so that a single attempt covers them. The captures
        // live in the lambda object, not in the coroutine, so the lambda needs a name that
        // outlives the await.
        auto markRemoved = [this, path]() -> Task<void> {
            co_await sqliteService_->setFileUploadStatus(path, UploadPartStatus::removed);
            co_await sqliteService_->updateUploadStatus();
        };
        const auto marked = co_await attempt(markRemoved());
        onStrand_.check();
        // The part was already counted by its outcome above, so the four totals can add up to more
        // than the number of parts.
        if (marked.failure) {
            logger_.error("[ProjectService] Error removing file: " + lastComponent(part.filepath) +
                          ", error: " + *marked.failure);
            ++failed;
        }
    }
    logger_.log("[ProjectService] Cleanup for " + uuid + ": removed " + std::to_string(removed) +
                ", skipped " + std::to_string(skipped) + ", already removed " +
                std::to_string(alreadyRemoved) + ", failed " + std::to_string(failed));
}

// Deletes only the rows; the files of these parts are not touched here.
Task<void> ProjectService::removeFailedUploads() {
    co_await hop(executor_);
    const auto failedParts = co_await sqliteService_->fetchUploads(UploadPartStatus::failed);
    onStrand_.check();
    for (const auto& part : failedParts) {
        // A part aged exactly 604800 seconds stays; one 8 days old (691200) goes.
        if (now().timeIntervalSince(part.createdAt) <= kFailedPartRetention) {
            continue;
        }
        logger_.log("[ProjectService] removeFailedUploads: part " + part.filepath);
        co_await sqliteService_->deleteRecordingPart(PathConverter::normalizedPath(part.filepath));
        onStrand_.check();
    }
}

// Works in a fixed order: local rows, then the API, then the folder. A missing recordingId skips
// only the API step, while a failed API call ends the work and leaves the folder on disk.
Task<void> ProjectService::tryDeleteRecording(std::string uuid, std::optional<std::string> recordingId,
                                              std::optional<std::string> packageName) {
    co_await hop(executor_);
    logger_.log("[ProjectService] tryDeleteRecording " + uuid + " " + packageName.value_or("nil"));
    co_await sqliteService_->deleteRecording(uuid);
    onStrand_.check();

    if (recordingId) {
        const auto deletion = co_await attempt(apiService_->deleteRecording(*recordingId));
        onStrand_.check();
        if (deletion.failure) {
            logger_.log("[ProjectService] tryDeleteRecording " + *deletion.failure);
            co_return;
        }
    }
    if (!packageName) {
        co_return;
    }
    const std::string root = FileSystemService::recordingsFolderPath();
    // Without this return an empty root would make the joined path relative, and the removal would
    // act on the working directory.
    if (root.empty()) {
        logger_.log("[ProjectService] tryDeleteRecording " +
                    Error("ProjectService", 1, "Could not locate Movies directory").description());
        co_return;
    }
    if (!RecordingPaths::isSinglePathComponent(*packageName)) {
        // The name comes from a stored record: it must not lead the recursive removal out of the folder.
        logger_.log("[ProjectService] tryDeleteRecording " +
                    Error("ProjectService", 2, "Invalid recording package name").description());
        co_return;
    }
    // The join is sound only after the component check: an absolute right-hand side would replace
    // the root, and ".." would climb out of it.
    const fs::path folder = fs::path(root) / *packageName;
    const std::string path = PathConverter::normalizedPath(folder.string());
    auto test = [path] {
        std::error_code ec;
        return fs::exists(fs::symlink_status(path, ec));
    };
    if (!co_await performIO(std::move(test))) {
        co_return;
    }
    onStrand_.check();
    logger_.log("[ProjectService] deleting " + folder.string());
    // The recursive removal is limited to folders with one of these two endings, matched
    // case-sensitively; a folder named "notes" stays.
    if (!endsWith(path, ".quorvia") && !endsWith(path, ".quorviadev")) {
        co_return;
    }
    auto remove = [path] {
        RecordingPaths::removeFolderTree(path);
    };
    // The throwing variant lets an error from the removal reach attempt, where it ends as a log
    // line; the caller is not told.
    const auto removal = co_await attempt(performThrowingIO(std::move(remove)));
    onStrand_.check();
    if (removal.failure) {
        logger_.log("[ProjectService] tryDeleteRecording " + *removal.failure);
    }
}

} // namespace qv
