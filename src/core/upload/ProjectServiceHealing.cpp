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

#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>

#include <algorithm>
#include <map>
#include <set>

#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr double kStuckUploadThreshold = 60.0;
constexpr double kMissingFileGrace = 30.0;
constexpr std::int64_t kIncrementalVacuumPages = 100;

// Whether a file exists at `path`. A file that cannot be tested (no permission, I/O error) is not known to be
// missing, so it counts as present.
bool mayExist(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::path(path), error) || error;
}

// The names in a folder, for lookups by string_view.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The entries of a folder that are no symbolic link (a link's target may be gone), or nothing when the folder
// cannot be listed.
std::optional<NameSet> listFolder(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return std::nullopt;
    }
    NameSet names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
            names.emplace(entry->d_name);
        }
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    if (!complete) {
        return std::nullopt;
    }
    return names;
}

} // namespace

// What the missing-file check keeps from one run to the next, so that a run over a large queue reads and
// tests only what may have changed since the last: the parts added or pending again since (the queue's
// position), the parts whose folder changed, and the few parts a folder listing could not settle.
//
// A part settled by its folder's listing stays present until the folder changes: removing or renaming an
// entry changes the folder's modification time, and replacing the folder changes its inode. So the folders
// of the parts settled are watched (each with the recordings of those parts), and when one changes, every due
// part of its recordings is read and tested again. File times tick coarsely, so a folder changed less than a
// second before it was listed could change again without a new time: such a listing counts as changed at the
// next run. Parts tested on their own (a symbolic link, an entry missing from the listing, a folder that
// cannot be listed, a part without a recording) are read and tested again at every run, as are the parts
// found missing (until their row is marked) and those read before they were due.
class MissingFileWatch {
public:
    using Request = SQLiteService::PendingFilesRequest;
    using Read = SQLiteService::PendingFiles;

    // First step of a run: lists again the watched folders that changed, and says what to read.
    Request plan() {
        std::lock_guard lock(mutex_);
        ++pass_;
        Request request;
        request.since = position_;
        request.parts = std::move(again_);
        again_.clear();
        std::set<std::string> recordings = std::move(recheck_);
        recheck_.clear();
        if (position_) {
            for (auto& [path, folder] : folders_) {
                if (refresh(path, folder)) {
                    recordings.insert(folder.recordings.begin(), folder.recordings.end());
                }
            }
        }
        request.recordings.assign(recordings.begin(), recordings.end());
        return request;
    }

    // Second step: tests the parts read; returns the normalised paths at which no file exists, in part order.
    std::vector<std::string> check(const Read& read) {
        std::lock_guard lock(mutex_);
        if (read.complete) {
            for (auto& [path, folder] : folders_) {
                folder.recordings.clear();
            }
        }
        std::vector<std::string> missing;
        for (const auto& part : read.parts) {
            if (!part.due) {
                again_.push_back(part.id);
                continue;
            }
            const std::string path = PathConverter::normalizedPath(part.filepath);
            if (settledByListing(path, part.uuid)) {
                if (!part.uuid) {
                    again_.push_back(part.id); // a folder's change is followed by recording
                }
                continue;
            }
            again_.push_back(part.id);
            if (!mayExist(path)) {
                missing.push_back(path);
            }
        }
        position_ = read.position;
        // Folders no pending part lives in any more are forgotten.
        std::erase_if(folders_, [&](const auto& entry) {
            const auto& recordings = entry.second.recordings;
            return std::none_of(recordings.begin(), recordings.end(), [&](const std::string& uuid) {
                return std::binary_search(read.recordingsWithPendingParts.begin(),
                                          read.recordingsWithPendingParts.end(), uuid);
            });
        });
        return missing;
    }

    // After a run that could not read the queue: the next run reads everything.
    void restart() {
        std::lock_guard lock(mutex_);
        position_.reset();
    }

private:
    struct Folder {
        std::uint64_t pass = 0;
        bool reusable = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        std::optional<NameSet> names;
        std::set<std::string> recordings; // of the parts this listing settled
    };

    bool settledByListing(std::string_view path, const std::optional<std::string>& uuid) {
        const auto slash = path.rfind('/');
        if (slash == std::string_view::npos || slash + 1 == path.size()) {
            return false;
        }
        const std::string_view parent = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
        auto found = folders_.find(parent);
        if (found == folders_.end()) {
            found = folders_.try_emplace(std::string(parent)).first;
        }
        Folder& folder = found->second;
        // A folder already watched that changes between this run's two steps: the parts it settled earlier
        // are read again at the next run.
        if (refresh(found->first, folder) && !folder.recordings.empty()) {
            recheck_.insert(folder.recordings.begin(), folder.recordings.end());
        }
        if (!folder.names || !folder.names->contains(path.substr(slash + 1))) {
            return false;
        }
        if (uuid) {
            folder.recordings.insert(*uuid);
        }
        return true;
    }

    // Brings the folder's listing up to date once per run; true when it was (re)listed.
    bool refresh(const std::string& path, Folder& folder) {
        if (folder.pass == pass_) {
            return false;
        }
        folder.pass = pass_;
        struct stat info {};
        const bool found = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (found && folder.reusable && folder.device == info.st_dev && folder.inode == info.st_ino &&
            folder.modified.tv_sec == info.st_mtim.tv_sec &&
            folder.modified.tv_nsec == info.st_mtim.tv_nsec) {
            return false;
        }
        timespec listedAt{};
        ::clock_gettime(CLOCK_REALTIME, &listedAt);
        folder.names = found ? listFolder(path) : std::nullopt;
        folder.device = info.st_dev;
        folder.inode = info.st_ino;
        folder.modified = info.st_mtim;
        folder.reusable = found && folder.names && listedAt.tv_sec - info.st_mtim.tv_sec > 1;
        return true;
    }

    std::mutex mutex_;
    std::uint64_t pass_ = 0;
    std::optional<SQLiteService::PendingFilesPosition> position_;
    std::vector<std::int64_t> again_;
    std::set<std::string> recheck_;
    std::map<std::string, Folder, std::less<>> folders_;
};

Task<std::optional<Date>> ProjectService::uploadCounterStaleSince() {
    co_await hop(executor_);
    co_return uploadCounterStaleSince_;
}

Task<void> ProjectService::resetDesyncedUploadCounter() {
    co_await hop(executor_);
    const std::int64_t counter = uploadTracker().activeUploads();
    // With no upload counted there is nothing to compare with the queue: an idle pass needs no read.
    if (counter < 1) {
        uploadCounterStaleSince_.reset();
        co_return;
    }
    const auto uploading = co_await sqliteService_->fetchUploads(UploadPartStatus::uploading);
    onStrand_.check();
    if (!uploading.empty()) {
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
    onStrand_.check();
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
        onStrand_.check();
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
    const Date cutoff = now().addingSeconds(-kMissingFileGrace);
    if (!missingFileWatch_) {
        missingFileWatch_ = std::make_shared<MissingFileWatch>();
    }
    auto watch = missingFileWatch_;
    auto plan = [watch] {
        return watch->plan();
    };
    auto request = co_await performIO(std::move(plan));
    auto read = co_await sqliteService_->fetchPendingFiles(cutoff, std::move(request));
    onStrand_.check();
    if (!read) {
        watch->restart(); // the queue logged the failure
        co_return;
    }
    auto test = [watch, read = std::move(*read)] {
        return watch->check(read);
    };
    const auto missing = co_await performIO(std::move(test));
    for (const auto& path : missing) {
        logger_.warning("[ProjectService] File missing after grace period, marking as removed: " + path);
        co_await sqliteService_->markPartManuallyRemoved(path);
        onStrand_.check();
    }
}

Task<void> ProjectService::runCleanupPass() {
    co_await hop(executor_);
    const auto left = co_await sqliteService_->fetchUploadsLeft(1);
    onStrand_.check();
    if (!left.none()) {
        co_return;
    }
    auto cleanup = [this]() -> Task<void> {
        co_await cleanupUploadedRecordings();
        co_await removeFailedUploads();
    };
    const auto cleaned = co_await attempt(cleanup());
    onStrand_.check();
    if (cleaned.failure) {
        logger_.error("[ProjectService] Cleanup task failed: " + *cleaned.failure);
        co_return;
    }
    co_await sqliteService_->deleteRemovedUploads();
    const auto vacuum = co_await attempt(sqliteService_->incrementalVacuum(kIncrementalVacuumPages));
    onStrand_.check();
    if (vacuum.failure) {
        logger_.debug("[ProjectService] Incremental vacuum skipped: " + *vacuum.failure);
    }
    if (urlSession_) {
        auto session = urlSession_;
        co_await session->flush();
    }
}

} // namespace qv
