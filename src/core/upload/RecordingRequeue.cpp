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
    std::optional<double> duration;
};

struct FoundPackage {
    std::string name;
    std::string uuid;
    // Segments track by track in segment order, then the activity logs.
    std::vector<FoundFile> files;
};

bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

std::optional<std::string> packageUuid(const fs::path& package) {
    std::string failure;
    try {
        const Bytes bytes = readFile(package / "project.json");
        if (auto uuid = decodeProjectJson(std::string(bytes.begin(), bytes.end())).uuid;
            uuid && !uuid->empty()) {
            return uuid;
        }
        failure = "it has no uuid";
    } catch (const std::exception& error) {
        failure = describeError(error);
    }
    logger().warning("[RecordingRequeue] Skipping " + package.filename().string() +
                     ": no recording in its project.json (" + failure + ")");
    return std::nullopt;
}

// The segment files of the package by track and number, with their durations, and its activity logs.
std::vector<FoundFile> packageFiles(const fs::path& package) {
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
    std::vector<FoundFile> files;
    for (const auto& [type, segments] : tracks) {
        // The recorders write the track's header (its samples' time scale) into every file; a file without
        // one is read with the first file's.
        std::optional<FragmentTrackHeader> firstHeader;
        if (const auto first = segments.find(1); first != segments.end()) {
            firstHeader = readFragmentTrackHeader(first->second);
        }
        for (const auto& [sequence, path] : segments) {
            FoundFile file{path, type, sequence, std::nullopt};
            auto header = readFragmentTrackHeader(path);
            if (!header) {
                header = firstHeader;
            }
            if (header) {
                file.duration = readFragmentSeconds(path, *header);
            }
            if (!file.duration) {
                logger().warning("[RecordingRequeue] No duration could be read from " + path.string());
            }
            files.push_back(std::move(file));
        }
    }
    for (const char* name : kActivityFiles) {
        if (isRegularFile(package / name)) {
            files.push_back({package / name, "metadata", 0, 0.0});
        }
    }
    return files;
}

std::vector<FoundPackage> findPackages(const fs::path& recordingsFolder) {
    std::vector<FoundPackage> packages;
    if (recordingsFolder.empty()) {
        return packages;
    }
    auto listing = urlsWithExtension(FileSystemService::packageExtension().substr(1), recordingsFolder);
    if (!listing) {
        return packages;
    }
    // Package names begin with the take's start, so this is the order in which they were recorded.
    std::sort(listing->begin(), listing->end());
    for (const auto& package : *listing) {
        std::error_code error;
        if (fs::symlink_status(package, error).type() != fs::file_type::directory) {
            continue;
        }
        auto files = packageFiles(package);
        if (files.empty()) {
            continue;
        }
        auto uuid = packageUuid(package);
        if (!uuid) {
            continue;
        }
        packages.push_back({package.filename().string(), std::move(*uuid), std::move(files)});
    }
    return packages;
}

} // namespace

Task<RequeuedRecordings> requeueRecordingsOnDisk(std::shared_ptr<SQLiteService> queue,
                                                 fs::path recordingsFolder, Executor& io) {
    // Work handed to co_await is kept in a named local: g++ 12 destroys the captures of a lambda temporary
    // inside a co_await twice.
    auto find = [recordingsFolder] {
        return findPackages(recordingsFolder);
    };
    const std::vector<FoundPackage> packages = co_await runBlocking(io, std::move(find));

    RequeuedRecordings requeued;
    for (const auto& package : packages) {
        std::size_t queued = 0;
        for (const auto& file : package.files) {
            const auto outcome =
                co_await queue->addUploadPart(file.path.string(), package.uuid, file.duration, file.sequence,
                                              file.type, SQLiteService::QueueNotice::byCaller);
            if (outcome == SQLiteService::AddUploadPartOutcome::queued) {
                ++queued;
            }
        }
        logger().log("[RecordingRequeue] Queued again " + std::to_string(queued) + " of " +
                     std::to_string(package.files.size()) + " files of " + package.name + " (" +
                     package.uuid + ")");
        if (queued > 0) {
            ++requeued.recordings;
            requeued.files += queued;
        }
    }
    if (requeued.files > 0) {
        co_await queue->postQueueChanged();
    }
    co_return requeued;
}

} // namespace qv
