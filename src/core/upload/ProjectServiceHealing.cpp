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

// Folder listings kept from one missing-file check to the next, so that a pass over a large queue lists only
// the folders that changed. A listing is reused while its folder is the same one (device and inode) with the
// same modification time. File times tick coarsely, so a folder changed less than a second before it was
// listed could change again without a new time: such a listing is used once and the folder listed again.
class FolderListingCache {
public:
    // The paths of `paths` at which no file exists, in order. The segments of a take share one package
    // folder, so each folder is looked at once instead of testing every file; a name the listing cannot
    // settle (a symbolic link, an entry missing from it, a folder that cannot be listed) is tested on its
    // own.
    std::vector<std::string> missingFiles(const std::vector<std::string>& paths) {
        std::lock_guard lock(mutex_);
        ++pass_;
        const std::optional<NameSet>* folder = nullptr;
        std::string_view folderPath;
        std::vector<std::string> missing;
        for (const auto& path : paths) {
            const std::string_view view(path);
            const auto slash = view.rfind('/');
            if (slash != std::string_view::npos && slash + 1 < view.size()) {
                const std::string_view parent = slash == 0 ? view.substr(0, 1) : view.substr(0, slash);
                if (folder == nullptr || parent != folderPath) {
                    auto [entry, added] = folders_.try_emplace(std::string(parent));
                    refresh(entry->first, entry->second);
                    folder = &entry->second.names;
                    folderPath = entry->first;
                }
                if (*folder && (*folder)->contains(view.substr(slash + 1))) {
                    continue;
                }
            }
            if (!mayExist(path)) {
                missing.push_back(path);
            }
        }
        // Folders no pending part lives in any more are forgotten.
        std::erase_if(folders_, [this](const auto& entry) { return entry.second.pass != pass_; });
        return missing;
    }

private:
    struct Listing {
        std::uint64_t pass = 0;
        bool reusable = false;
        dev_t device = 0;
        ino_t inode = 0;
        timespec modified{};
        std::optional<NameSet> names;
    };

    void refresh(const std::string& folder, Listing& listing) {
        if (listing.pass == pass_) {
            return;
        }
        listing.pass = pass_;
        struct stat info {};
        const bool found = ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (found && listing.reusable && listing.device == info.st_dev && listing.inode == info.st_ino &&
            listing.modified.tv_sec == info.st_mtim.tv_sec &&
            listing.modified.tv_nsec == info.st_mtim.tv_nsec) {
            return;
        }
        timespec listedAt{};
        ::clock_gettime(CLOCK_REALTIME, &listedAt);
        listing.names = found ? listFolder(folder) : std::nullopt;
        listing.device = info.st_dev;
        listing.inode = info.st_ino;
        listing.modified = info.st_mtim;
        listing.reusable = found && listing.names && listedAt.tv_sec - info.st_mtim.tv_sec > 1;
    }

    std::mutex mutex_;
    std::uint64_t pass_ = 0;
    std::unordered_map<std::string, Listing> folders_;
};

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
    const Date cutoff = now().addingSeconds(-kMissingFileGrace);
    const auto stored = co_await sqliteService_->fetchPendingPathsAddedBy(cutoff);
    assertOnStrand();
    std::vector<std::string> paths;
    paths.reserve(stored.size());
    for (const auto& filepath : stored) {
        paths.push_back(PathConverter::normalizedPath(filepath));
    }
    if (!folderListings_) {
        folderListings_ = std::make_shared<FolderListingCache>();
    }
    auto test = [listings = folderListings_, paths = std::move(paths)] {
        return listings->missingFiles(paths);
    };
    const auto missing = co_await performIO(std::move(test));
    for (const auto& path : missing) {
        logger_.warning("[ProjectService] File missing after grace period, marking as removed: " + path);
        co_await sqliteService_->markPartManuallyRemoved(path);
        assertOnStrand();
    }
}

Task<void> ProjectService::runCleanupPass() {
    co_await hop(executor_);
    const auto ready = co_await sqliteService_->fetchFirstPendingUploads(1);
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
