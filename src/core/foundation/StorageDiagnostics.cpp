#include "core/foundation/StorageDiagnostics.h"

#include "core/foundation/FileSystemService.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Clock.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/UserFolders.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <sys/statvfs.h>

namespace qv {

namespace {

constexpr std::int64_t kOverstatesThreshold = 15'000'000'000;

// Longest budget honoured; longer ones (including infinity) are cut to it so the deadline stays
// representable.
constexpr double kLongestTimeoutSeconds = 1e9;

// A block count times the block size, held within Int64.
std::int64_t blockBytes(std::uint64_t blocks, std::uint64_t blockSize) {
    const unsigned __int128 bytes = static_cast<unsigned __int128>(blocks) * blockSize;
    return static_cast<std::int64_t>(std::min<unsigned __int128>(bytes, INT64_MAX));
}

// The statistics of the volume that holds `folder`: the recordings folder is made at the first take, so until
// then its volume is that of the nearest folder above it.
std::optional<struct statvfs> volumeStatistics(std::filesystem::path folder) {
    for (;;) {
        struct statvfs stats {};
        if (statvfs(folder.c_str(), &stats) == 0) {
            return stats;
        }
        if ((errno != ENOENT && errno != ENOTDIR) || !folder.has_relative_path()) {
            return std::nullopt;
        }
        folder = folder.parent_path();
    }
}

StorageDiagnostics readVolume(const std::filesystem::path& folder) {
    StorageDiagnostics figures;
    const auto volume = volumeStatistics(folder);
    if (!volume) {
        return figures;
    }
    const std::uint64_t unit = volume->f_frsize != 0 ? volume->f_frsize : volume->f_bsize;
    const std::int64_t available = blockBytes(volume->f_bavail, unit);
    figures.totalBytes = blockBytes(volume->f_blocks, unit);
    figures.headlineFreeBytes = available;
    figures.realFreeBytes = available;
    // A file system without a fixed number of file slots reports none at all.
    const bool takesNewFiles =
        (volume->f_flag & ST_RDONLY) == 0 && (volume->f_files == 0 || volume->f_favail > 0);
    figures.importantFreeBytes = takesNewFiles ? available : 0;
    return figures;
}

std::filesystem::path recordingsVolumeFolder() {
    const std::string recordings = FileSystemService::recordingsFolderPath();
    return recordings.empty() ? UserFolders::home() : std::filesystem::path(recordings);
}

} // namespace

// MARK: - Derived figures

std::int64_t StorageDiagnostics::headlineExcessBytes() const {
    // Both figures are non-negative sizes, so the difference cannot overflow.
    return std::max<std::int64_t>(headlineFreeBytes - importantFreeBytes, 0);
}

std::int64_t StorageDiagnostics::suspectedHiddenBytes() const {
    return containerHiddenBytes.value_or(headlineExcessBytes());
}

std::int64_t StorageDiagnostics::usableFreeBytes() const {
    return std::min(importantFreeBytes, realFreeBytes);
}

bool StorageDiagnostics::overstatesUsable() const {
    return suspectedHiddenBytes() >= kOverstatesThreshold;
}

// MARK: - Capture

Task<StorageDiagnostics> StorageDiagnostics::capture(double timeoutSeconds) {
    return capture(timeoutSeconds, Configuration{});
}

Task<StorageDiagnostics> StorageDiagnostics::capture(double timeoutSeconds, Configuration configuration) {
    const std::filesystem::path folder =
        configuration.folder.empty() ? recordingsVolumeFolder() : std::move(configuration.folder);
    Clock& clock = configuration.clock != nullptr ? *configuration.clock : Clock::current();
    Executor& pool = configuration.blockingPool != nullptr ? *configuration.blockingPool : ThreadPool::io();
    const double seconds =
        std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, kLongestTimeoutSeconds);

    // The first answer counts: the volume's figures, or the empty record when the budget ends or the caller
    // is cancelled first. statvfs cannot be interrupted, so a read that stalls keeps only its pool thread,
    // and the stream, finished below, refuses its late answer.
    const AsyncStream<StorageDiagnostics> answers;
    pool.post([answers, folder] { answers.yield(readVolume(folder)); });
    const Clock::TimerId budget =
        clock.scheduleAfter(secondsToDuration(seconds), [answers] { answers.yield(StorageDiagnostics{}); });
    StorageDiagnostics snapshot;
    try {
        if (auto first = co_await answers.next()) {
            snapshot = std::move(*first);
        }
    } catch (const CancellationError&) {
    }
    clock.cancelTimer(budget);
    answers.finish();
    co_return snapshot;
}

} // namespace qv
