#include "core/upload/RecordingRequeue.h"

#include "core/foundation/DirectoryListing.h"
#include "core/foundation/FileSystemService.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/model/ProjectJson.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/RunBlocking.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Error.h"
#include "platform/base/Json.h"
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
    // The backend holds it already (its track's final marker vouches for it): recorded, not sent again.
    bool atBackend = false;
};

// What a package's "project.json" says of its take.
struct PackageRecord {
    std::string uuid;
    // Whether the take's backend recording was created before its queue row was lost: the engine adopts it.
    bool created = false;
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

// What the package's project.json says of its take, or why it says nothing (for a person).
std::pair<std::optional<PackageRecord>, std::string> packageRecord(const fs::path& package) {
    std::string failure;
    std::string reason;
    try {
        const Bytes bytes = readFile(package / "project.json");
        const ProjectJson description = decodeProjectJson(std::string(bytes.begin(), bytes.end()));
        if (description.uuid && !description.uuid->empty()) {
            return {PackageRecord{*description.uuid,
                                  description.recordingId && !description.recordingId->empty()},
                    {}};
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

// The segment count a track's final marker states, when the file holds one.
std::optional<std::int64_t> markedParts(const fs::path& marker) {
    if (!isRegularFile(marker)) {
        return std::nullopt;
    }
    try {
        const Bytes bytes = readFile(marker);
        const Json content = json::parse(std::string(bytes.begin(), bytes.end()));
        if (content.is_object() && content.contains("expectedParts") &&
            content["expectedParts"].is_number_integer()) {
            return content["expectedParts"].get<std::int64_t>();
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The engine writes a track's final marker only once every segment of the track was uploaded and matched
// the files in the package, so the segments of a track whose marker counts exactly the files numbered 1 to N
// there are at the backend already, under the recording the package names. The marker itself is not taken
// as sent: the engine writes and sends it again, replacing the same small object.
void markTracksAtBackend(const fs::path& package, std::vector<FoundFile>& files) {
    std::map<std::string, std::vector<FoundFile*>> tracks;
    for (auto& file : files) {
        if (file.type != "metadata") {
            tracks[file.type].push_back(&file);
        }
    }
    for (auto& [type, segments] : tracks) {
        const auto marked = markedParts(package / ("final-" + type + ".json"));
        const auto count = static_cast<std::int64_t>(segments.size());
        // In segment order: numbered 1 to N exactly when the first is 1 and the last N.
        if (!marked || *marked != count || segments.front()->sequence != 1 ||
            segments.back()->sequence != count) {
            continue;
        }
        for (FoundFile* segment : segments) {
            segment->atBackend = true;
        }
    }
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
        auto [record, noRecord] = packageRecord(package);
        if (!record) {
            found.notQueued.push_back({name, noRecord});
            continue;
        }
        if (!files.damaged.empty()) {
            logger().warning("[RecordingRequeue] Not queuing " + name + " (" + record->uuid +
                             "): " + std::to_string(files.damaged.size()) +
                             " of its segment files cannot be read whole; its files are left as they are");
            found.notQueued.push_back({name, damageReason(files.damaged)});
            continue;
        }
        if (record->created) {
            markTracksAtBackend(package, files.files);
        }
        found.packages.push_back({name, std::move(record->uuid), std::move(files.files)});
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
        std::size_t atBackend = 0;
        std::size_t refused = 0;
        for (const auto& file : package.files) {
            const auto status = file.atBackend ? UploadPartStatus::uploaded : UploadPartStatus::pending;
            const auto outcome =
                co_await queue->addUploadPart(file.path.string(), package.uuid, file.duration, file.sequence,
                                              file.type, SQLiteService::QueueNotice::byCaller, status);
            if (outcome == SQLiteService::AddUploadPartOutcome::queued) {
                ++queued;
                atBackend += file.atBackend ? 1 : 0;
            } else if (outcome == SQLiteService::AddUploadPartOutcome::failed) {
                ++refused;
            }
        }
        logger().log("[RecordingRequeue] Queued again " + std::to_string(queued) + " of " +
                     std::to_string(package.files.size()) + " files of " + package.name + " (" +
                     package.uuid + ")" +
                     (atBackend > 0 ? ", " + std::to_string(atBackend) + " of them already uploaded" : ""));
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
