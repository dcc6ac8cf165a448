// The final marker file of each track: once a track has nothing pending or uploading and its uploaded
// segments are numbered 1 to N and match the files on disk, "final-<type>.json" holding { "expectedParts": N
// } is written beside the segments and queued like a part. A track that stays inconsistent for more than 24
// hours is given up.

#include "core/model/PathConverter.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/FinalJsonCreationTracker.h"
#include "core/upload/ProjectService.h"
#include "core/upload/RecordingPaths.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>
#include <charconv>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Seconds: 24 * 3600 = 86400, compared with the age of the track's newest uploaded segment and not
// with the time since validation first failed.
constexpr double kGiveUpAge = 86400.0;

// A type outside the three listed ones falls back to "screen-". The dash is part of the prefix, so
// "audio-" does not match a name like "audio2-1.m4a".
std::string trackPrefix(const std::string& type) {
    if (type == "audio" || type == "camera" || type == "system") {
        return type + "-";
    }
    return "screen-";
}

// The size test keeps the unsigned subtraction from wrapping when the suffix is the longer one.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Matches case-sensitively and leaves out ".json", so marker files never count as segments.
bool isSegmentFileName(std::string_view name) {
    return endsWith(name, ".mp4") || endsWith(name, ".m4s") || endsWith(name, ".m4a");
}

// "[1, 2, 3]"
std::string bracketed(const std::vector<std::int64_t>& numbers) {
    std::string text = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(numbers[i]);
    }
    return text + "]";
}

// The number of a segment file name "<prefix>-<n>.<ext>": the name without its extension, split at "-" with
// empty pieces dropped, must give exactly two pieces, the second a decimal integer (optional sign).
std::optional<std::int64_t> fileNumber(std::string_view name) {
    // Cuts at the last dot only; a name without a dot is used whole.
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
        name = name.substr(0, dot);
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound includes name.size() because a name ending in a dash leaves start there; find then
    // returns npos, no piece is added and the loop ends. "audio-12.m4a" gives the pieces "audio"
    // and "12", hence 12.
    while (start <= name.size()) {
        const auto dash = name.find('-', start);
        const auto end = dash == std::string_view::npos ? name.size() : dash;
        if (end > start) {
            pieces.push_back(name.substr(start, end - start));
        }
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    // "screen-1-2.mp4" has three pieces and "screen.mp4" one, so neither has a number.
    // "screen-init.mp4" passes here but fails the digit test below.
    if (pieces.size() != 2) {
        return std::nullopt;
    }
    std::string_view digits = pieces[1];
    bool negative = false;
    // from_chars does not accept a leading plus, so the sign is taken off first: "screen-+4.mp4"
    // gives 4.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits is reported through ec and gives no number, not a wrapped
    // one.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

} // namespace

// Hops before reading and returns a copy, so the caller's set does not change with later passes.
Task<std::set<std::string>> ProjectService::loggedFinalJsonValidationFailures() {
    co_await hop(executor_);
    co_return loggedFinalJsonValidationFailures_;
}

// Runs its checks in order: row numbers, the file of each row, the count of files on disk, the
// highest number on disk. The first that fails ends it, and its reason becomes part of the warning
// in handleInconsistentTrack. It changes neither rows nor files.
Task<std::pair<bool, std::string>> ProjectService::validateUploadedSegments(std::vector<UploadPart> segments,
                                                                            fs::path folder,
                                                                            std::string type) {
    co_await hop(executor_);
    std::vector<std::int64_t> sequences;
    sequences.reserve(segments.size());
    for (const auto& segment : segments) {
        sequences.push_back(segment.sequence);
    }
    // The position test, the binary search and the dropping of repeats below all rely on this
    // order.
    std::sort(sequences.begin(), sequences.end());
    if (sequences.empty()) {
        co_return std::pair<bool, std::string>{false, "No sequences found in uploaded segments"};
    }

    const auto n = static_cast<std::int64_t>(sequences.size());
    bool contiguous = true;
    // Once sorted, the element at index i must be i + 1. Rows 3, 1, 2 pass; 1, 2, 2 fail at index
    // 2, where 3 is expected, so duplicates are caught too.
    for (std::int64_t i = 0; i < n; ++i) {
        contiguous = contiguous && sequences[static_cast<std::size_t>(i)] == i + 1;
    }
    if (!contiguous) {
        std::vector<std::int64_t> missing;
        // These lists only serve the message. Rows 1, 2, 4 give n = 3, missing [3] and extra [4];
        // rows 1, 2, 2 give missing [3] and extra [].
        for (std::int64_t k = 1; k <= n; ++k) {
            if (!std::binary_search(sequences.begin(), sequences.end(), k)) {
                missing.push_back(k);
            }
        }
        std::vector<std::int64_t> extra;
        for (const auto s : sequences) {
            // Equal values are neighbours after the sort, so comparing with the last entry is
            // enough to list each one once: 1, 5, 5 gives extra [5].
            if ((s < 1 || s > n) && (extra.empty() || extra.back() != s)) {
                extra.push_back(s);
            }
        }
        co_return std::pair<bool, std::string>{false, "Sequence gap - expected " + std::to_string(n) +
                                                          " contiguous, missing " + bracketed(missing) +
                                                          ", extra " + bracketed(extra)};
    }

    for (const auto& segment : segments) {
        const std::string path = PathConverter::normalizedPath(segment.filepath);
        auto test = [path] {
            return fs::exists(fs::path(path));
        };
        const bool exists = co_await performIO(std::move(test));
        if (!exists) {
            co_return std::pair<bool, std::string>{false, "File in DB not found on disk: " +
                                                              fs::path(path).filename().string()};
        }
    }

    const std::string folderPath = PathConverter::normalizedPath(folder.string());
    const std::string prefix = trackPrefix(type);
    auto list = [folderPath, prefix] {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code forms report a missing or unreadable folder through ec instead of
        // throwing out of the I/O work.
        for (fs::directory_iterator it(folderPath, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(prefix) && isSegmentFileName(name)) {
                names.push_back(name);
            }
        }
        if (ec) {
            names.clear(); // a listing that fails counts as an empty folder
        }
        return names;
    };
    const std::vector<std::string> names = co_await performIO(std::move(list));
    const auto onDisk = static_cast<std::int64_t>(names.size());
    // Catches segments that lie on disk without an uploaded row: 5 files against 4 rows fail. A
    // failed listing fails here too, as n is at least 1.
    if (onDisk != n) {
        co_return std::pair<bool, std::string>{false, "Disk file count (" + std::to_string(onDisk) +
                                                          ") doesn't match DB count (" + std::to_string(n) +
                                                          ")"};
    }
    // Stays 0 when no name carries a number, which cannot equal n and so fails. Equal counts alone
    // are not enough: files numbered 2, 3, 4 against three rows give a highest of 4 and are turned
    // down.
    std::int64_t highest = 0;
    bool anyNumber = false;
    for (const auto& name : names) {
        if (const auto number = fileNumber(name)) {
            highest = anyNumber ? std::max(highest, *number) : *number;
            anyNumber = true;
        }
    }
    if (highest != n) {
        co_return std::pair<bool, std::string>{false, "Max sequence on disk (" + std::to_string(highest) +
                                                          ") doesn't match DB count (" + std::to_string(n) +
                                                          ") - DB inserts may still be in flight"};
    }
    co_return std::pair<bool, std::string>{true, ""};
}

// Goes through recordings and their tracks one at a time and leaves the decision on each track to
// createMissingFinalJson, whose early returns skip that track alone.
Task<void> ProjectService::createMissingFinalJsons() {
    co_await hop(executor_);
    if (!recordingState_.isIdle()) {
        logger_.debug("[ProjectService] Self-healing: Skipping entirely - recording is active (state=" +
                      recordingState_.description() + ")");
        co_return;
    }
    const std::vector<std::string> uuids = co_await sqliteService_->fetchUuidsWithUploadedSegments();
    onStrand_.check();
    for (const auto& uuid : uuids) {
        // The state is read again for each recording because one may have started during the
        // awaits since the idle test. Only the recording in progress is passed over.
        if (const auto* recording = recordingState_.recordingValues(); recording && recording->uuid == uuid) {
            logger_.debug("[ProjectService] Self-healing: Skipping " + uuid +
                          " - STILL RECORDING (state=" + recordingState_.description() + ")");
            continue;
        }
        const std::vector<std::string> types = co_await sqliteService_->fetchUploadedTypes(uuid);
        onStrand_.check();
        for (const auto& type : types) {
            co_await createMissingFinalJson(uuid, type);
        }
    }
}

// Lets a track through a series of gates: nothing in flight, no marker yet, some uploaded
// segments, valid numbering. Only then is the marker written; a track stopped at a gate is looked
// at afresh on the next pass.
Task<void> ProjectService::createMissingFinalJson(std::string uuid, std::string type) {
    // Still moving? No marker is written on uncertain data.
    auto stillMoving = [this, uuid, type]() -> Task<bool> {
        // Pending is read before uploading, so a part that moves from pending to uploading between
        // the two queries is still seen. In the reverse order both could miss it.
        const auto pending = co_await sqliteService_->fetchPendingSegments(uuid, type);
        const auto uploading = co_await sqliteService_->fetchUploadingSegments(uuid, type);
        co_return !pending.empty() || !uploading.empty();
    };
    const auto moving = co_await attempt(stillMoving());
    onStrand_.check();
    if (moving.failure) {
        logger_.error("[ProjectService] Self-healing: DB query failed for " + uuid + " type " + type +
                      " - skipping to prevent premature final JSON: " + *moving.failure);
        co_return;
    }
    if (*moving.value) {
        co_return;
    }
    if (co_await sqliteService_->hasFinalJson(uuid, type)) {
        co_return;
    }
    onStrand_.check();

    // Read after the in-flight test, so that the segments counted here are not a set that is still
    // growing by known uploads.
    const auto uploaded = co_await attempt(sqliteService_->fetchUploadedSegments(uuid, type));
    onStrand_.check();
    if (uploaded.failure) {
        logger_.error("[ProjectService] Self-healing: Failed to get uploaded segments for " + uuid +
                      " type " + type + " - skipping: " + *uploaded.failure);
        co_return;
    }
    const std::vector<UploadPart>& segments = *uploaded.value;
    if (segments.empty()) {
        co_return;
    }
    // This count of rows becomes expectedParts. Validation has to show that it equals both the
    // highest sequence and the number of files before it is used.
    const auto count = static_cast<std::int64_t>(segments.size());
    // The folder is taken from the first segment alone, and the disk checks and the marker both
    // use it.
    const fs::path folder = fs::path(PathConverter::normalizedPath(segments.front().filepath)).parent_path();

    const auto [valid, reason] = co_await validateUploadedSegments(segments, folder, type);
    onStrand_.check();
    if (!valid) {
        co_await handleInconsistentTrack(uuid, type, segments, reason);
        co_return;
    }
    // Forgetting the key lets a later failure of the same track be logged again.
    loggedFinalJsonValidationFailures_.erase(uuid + "-" + type);
    co_await writeFinalJsonMarker(uuid, type, folder, count);
}

// Needs at least one segment, since front() is read at once; createMissingFinalJson returns
// earlier for an empty list.
Task<void> ProjectService::handleInconsistentTrack(std::string uuid, std::string type,
                                                   std::vector<UploadPart> segments, std::string reason) {
    const std::string failureKey = uuid + "-" + type;
    Date newest = segments.front().createdAt;
    for (const auto& segment : segments) {
        newest = std::max(newest, segment.createdAt);
    }
    // The newest segment decides: with parts three days old and one from an hour ago, 3600 is
    // below the limit and the track waits. At 30 hours for the newest, 108000 > 86400 and the
    // whole track is given up.
    if (now().timeIntervalSince(newest) > kGiveUpAge) {
        logger_.warning("[ProjectService] Self-healing: Validation failed for " + uuid + " type " + type +
                        " - " + reason + ". Segments are >24h old, marking as manually removed.");
        for (const auto& segment : segments) {
            co_await sqliteService_->markPartManuallyRemoved(segment.filepath);
        }
        onStrand_.check();
        // The track is finished with, so its key need not stay in the set.
        loggedFinalJsonValidationFailures_.erase(failureKey);
    } else if (loggedFinalJsonValidationFailures_.insert(failureKey).second) {
        // insert reports true only for a new key, so the warning appears once per track however
        // many passes fail, until the key is erased.
        logger_.warning("[ProjectService] Self-healing: Validation failed for " + uuid + " type " + type +
                        " - " + reason + ". Will retry on next check.");
    }
}

// Writes the marker file and then queues it, between tryBegin and finish of the tracker. A new
// early return placed after tryBegin must call finish, as the present ones do.
Task<void> ProjectService::writeFinalJsonMarker(std::string uuid, std::string type, fs::path folder,
                                                std::int64_t count) {
    const std::string markerName = "final-" + type + ".json";
    // Tested before tryBegin, so this return has nothing to release.
    if (!RecordingPaths::isSinglePathComponent(markerName)) {
        // The track type comes from a stored row; it must not lead the marker out of the package.
        logger_.error("[ProjectService] Self-healing: Failed to create " + markerName +
                      ": the track type is not a plain file name");
        co_return;
    }
    // When the claim is not granted there is nothing of this call's to finish, so it leaves
    // without calling finish.
    if (!co_await finalJsonTracker_->tryBegin(uuid, type)) {
        co_return;
    }
    onStrand_.check();
    // Asked again under the claim: the caller's test was followed by many awaits, during which
    // another call may have queued the marker.
    if (co_await sqliteService_->hasFinalJson(uuid, type)) {
        co_await finalJsonTracker_->finish(uuid, type);
        co_return;
    }
    onStrand_.check();

    const fs::path marker = folder / markerName;
    // For three segments the text is { "expectedParts": 3 }.
    const std::string content = "{ \"expectedParts\": " + std::to_string(count) + " }";
    // Creating the folder and writing the file share one coroutine, so a single attempt catches a
    // failure of either. As a coroutine lambda it must outlive its await, hence the named local.
    auto writeMarker = [this, folder, marker, content]() -> Task<void> {
        const std::string folderPath = PathConverter::normalizedPath(folder.string());
        auto test = [folderPath] {
            return fs::exists(fs::path(folderPath));
        };
        if (!co_await performIO(std::move(test))) {
            auto create = [folderPath] {
                fs::create_directories(fs::path(folderPath));
            };
            co_await performThrowingIO(std::move(create));
        }
        // Written atomically so that a reader does not meet a half-written marker; only the owner
        // may read or write it.
        auto write = [marker, content] {
            writeFileAtomically(marker, std::string_view(content),
                                fs::perms::owner_read | fs::perms::owner_write);
        };
        co_await performThrowingIO(std::move(write));
    };
    const auto written = co_await attempt(writeMarker());
    onStrand_.check();
    // Nothing has been queued yet, so releasing the claim is enough for a later pass to try again.
    if (written.failure) {
        logger_.error("[ProjectService] Self-healing: Failed to create " + markerName + ": " +
                      *written.failure);
        co_await finalJsonTracker_->finish(uuid, type);
        co_return;
    }
    const std::string markerPath = PathConverter::normalizedPath(marker.string());
    // The row is added only after the file is in place, so the queue does not list a marker that
    // was never written.
    co_await sqliteService_->addUploadPart(markerPath, uuid, 0.0, 0, type);
    onStrand_.check();
    logger_.log("[ProjectService] Self-healing: Successfully created " + markerName + " (" +
                std::to_string(count) + " segments)");
    // Released after the row is in, so the next call to win the claim finds the marker through
    // hasFinalJson and stops.
    co_await finalJsonTracker_->finish(uuid, type);
    onStrand_.check();
}

} // namespace qv
