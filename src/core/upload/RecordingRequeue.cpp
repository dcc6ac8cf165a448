#include "core/upload/RecordingRequeue.h"

#include "core/foundation/DirectoryListing.h"
#include "core/foundation/FileSystemService.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/model/ProjectJson.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/RunBlocking.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Error.h"
#include "platform/media/FragmentDuration.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace qv {

namespace fs = std::filesystem;

namespace {

const QuorviaLogger& logger() {
    static const QuorviaLogger instance("RecordingRequeue");
    return instance;
}

// The activity logs the recording controller leaves in a package.
constexpr const char* kActivityFiles[] = {"mouse_activity.csv", "keyboard_activity.csv"};

struct FoundFile {
    fs::path path;
    std::string type;
    std::int64_t sequence = 0;
    double duration = 0;
};

struct FoundPackage {
    std::string name;
    std::string uuid;
    // Segments track by track in segment order, then the activity logs.
    std::vector<FoundFile> files;
};

// A segment file whose samples could not be read whole.
struct DamagedFile {
    fs::path path;
    FragmentFault fault;
};

struct PackageFiles {
    std::vector<FoundFile> files;
    std::vector<DamagedFile> damaged;
};

struct FoundPackages {
    std::vector<FoundPackage> packages;
    std::vector<UnqueuedRecording> notQueued;
};

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The package's uuid, or why it has none (for a person).
std::pair<std::optional<std::string>, std::string> packageUuid(const fs::path& package) {
    std::string failure;
    std::string reason;
    try {
        const Bytes bytes = readFile(package / "project.json");
        if (auto uuid = decodeProjectJson(std::string(bytes.begin(), bytes.end())).uuid;
            uuid && !uuid->empty()) {
            return {uuid, {}};
        }
        failure = "it has no uuid";
        reason = "its project.json names no recording";
    } catch (const std::exception& error) {
        failure = describeError(error);
        reason = "its project.json could not be read (" + failure + ")";
    }
    logger().warning("[RecordingRequeue] Skipping " + package.filename().string() +
                     ": no recording in its project.json (" + failure + ")");
    return {std::nullopt, reason};
}

// The segment files of the package by track and number, with their durations, those that cannot be read
// whole, and its activity logs.
PackageFiles packageFiles(const fs::path& package) {
    static const std::regex segmentName(R"((screen|camera|audio|system)-([1-9][0-9]{0,8})\.(mp4|m4a|m4s))");
    std::map<std::string, std::map<std::int64_t, fs::path>> tracks;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(package, error)) {
        const std::string name = entry.path().filename().string();
        std::smatch match;
        if (std::regex_match(name, match, segmentName) && isRegularFile(entry.path())) {
            tracks[match[1].str()][std::stoll(match[2].str())] = entry.path();
        }
    }
    PackageFiles found;
    for (const auto& [type, segments] : tracks) {
        // The recorders write the track's header (its samples' time scale) into every file; a file without
        // one is read with the first file's.
        std::optional<FragmentTrackHeader> firstHeader;
        if (const auto first = segments.find(1); first != segments.end()) {
            firstHeader = readFragmentTrackHeader(first->second);
        }
        for (const auto& [sequence, path] : segments) {
            auto header = readFragmentTrackHeader(path);
            if (!header) {
                header = firstHeader;
            }
            // Without a header the file's boxes are still walked, to tell a file cut short.
            const FragmentDuration duration =
                readFragmentDuration(path, header.value_or(FragmentTrackHeader{}));
            if (!duration.seconds) {
                std::error_code sizeError;
                const auto size = fs::file_size(path, sizeError);
                logger().warning("[RecordingRequeue] " + path.string() + " " +
                                 describeFragmentFault(duration.fault) +
                                 (sizeError ? std::string() : " (" + std::to_string(size) + " bytes)"));
                found.damaged.push_back({path, duration.fault});
                continue;
            }
            found.files.push_back({path, type, sequence, *duration.seconds});
        }
    }
    for (const char* name : kActivityFiles) {
        if (isRegularFile(package / name)) {
            found.files.push_back({package / name, "metadata", 0, 0.0});
        }
    }
    return found;
}

// For a person: the first damaged file and how many more there are.
std::string damageReason(const std::vector<DamagedFile>& damaged) {
    std::string reason =
        damaged.front().path.filename().string() + " " + describeFragmentFault(damaged.front().fault);
    if (damaged.size() == 2) {
        reason += ", and one more of its files is damaged";
    } else if (damaged.size() > 2) {
        reason += ", and " + std::to_string(damaged.size() - 1) + " more of its files are damaged";
    }
    return reason;
}

FoundPackages findPackages(const fs::path& recordingsFolder) {
    FoundPackages found;
    if (recordingsFolder.empty()) {
        return found;
    }
    auto listing = urlsWithExtension(FileSystemService::packageExtension().substr(1), recordingsFolder);
    if (!listing) {
        return found;
    }
    // Package names begin with the take's start, so this is the order in which they were recorded.
    std::sort(listing->begin(), listing->end());
    for (const auto& package : *listing) {
        std::error_code error;
        if (fs::symlink_status(package, error).type() != fs::file_type::directory) {
            continue;
        }
        auto files = packageFiles(package);
        if (files.files.empty() && files.damaged.empty()) {
            continue;
        }
        const std::string name = package.filename().string();
        auto [uuid, noUuid] = packageUuid(package);
        if (!uuid) {
            found.notQueued.push_back({name, noUuid});
            continue;
        }
        if (!files.damaged.empty()) {
            logger().warning("[RecordingRequeue] Not queuing " + name + " (" + *uuid +
                             "): " + std::to_string(files.damaged.size()) +
                             " of its segment files cannot be read whole; its files are left as they are");
            found.notQueued.push_back({name, damageReason(files.damaged)});
            continue;
        }
        found.packages.push_back({name, std::move(*uuid), std::move(files.files)});
    }
    return found;
}

} // namespace

Task<RequeuedRecordings> requeueRecordingsOnDisk(std::shared_ptr<SQLiteService> queue,
                                                 fs::path recordingsFolder, Executor& io) {
    // Work handed to co_await is kept in a named local: g++ 12 destroys the captures of a lambda temporary
    // inside a co_await twice.
    auto find = [recordingsFolder] {
        return findPackages(recordingsFolder);
    };
    FoundPackages found = co_await runBlocking(io, std::move(find));

    RequeuedRecordings requeued;
    requeued.notQueued = std::move(found.notQueued);
    for (const auto& package : found.packages) {
        std::size_t queued = 0;
        std::size_t refused = 0;
        for (const auto& file : package.files) {
            const auto outcome =
                co_await queue->addUploadPart(file.path.string(), package.uuid, file.duration, file.sequence,
                                              file.type, SQLiteService::QueueNotice::byCaller);
            if (outcome == SQLiteService::AddUploadPartOutcome::queued) {
                ++queued;
            } else if (outcome == SQLiteService::AddUploadPartOutcome::failed) {
                ++refused;
            }
        }
        logger().log("[RecordingRequeue] Queued again " + std::to_string(queued) + " of " +
                     std::to_string(package.files.size()) + " files of " + package.name + " (" +
                     package.uuid + ")");
        requeued.files += queued;
        if (refused == 0 && queued > 0) {
            ++requeued.recordings;
        } else if (refused > 0) {
            requeued.notQueued.push_back({package.name, std::to_string(refused) + " of its " +
                                                            std::to_string(package.files.size()) +
                                                            " files could not be added to the queue"});
        }
    }
    std::stable_sort(
        requeued.notQueued.begin(), requeued.notQueued.end(),
        [](const UnqueuedRecording& a, const UnqueuedRecording& b) { return a.package < b.package; });
    if (requeued.files > 0) {
        co_await queue->postQueueChanged();
    }
    co_return requeued;
}

} // namespace qv
