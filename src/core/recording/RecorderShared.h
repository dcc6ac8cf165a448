#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Sleep.h"
#include "platform/async/Task.h"
#include "platform/base/Bytes.h"
#include "platform/base/Error.h"
#include "platform/base/Locked.h"
#include "platform/media/MediaTime.h"

#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

class ProjectService;
class ProjectState;
class SQLiteService;

/// The bytes available for important use on the volume that holds the user's home folder: a figure, or
/// nothing when the volume reports none. Throws when the query itself fails.
using VolumeCapacityQuery = std::function<std::optional<std::int64_t>()>;

/// statvfs of the home folder: the blocks available to an unprivileged user times the fragment size.
std::optional<std::int64_t> homeVolumeAvailableCapacity();

/// The free-space figure shared by every disk writer of the process: a fresh figure counts for 30 s, and
/// only while at least 1,000,000,000 bytes were free.
class FreeSpaceCache {
public:
    static constexpr double kValiditySeconds = 30.0;
    static constexpr std::int64_t kMinimumCachedBytes = 1'000'000'000;

    static FreeSpaceCache& shared();

    /// The cached figure when it still counts at `uptime` (seconds).
    std::optional<std::int64_t> usable(double uptime) const;
    void store(double uptime, std::int64_t availableBytes);

private:
    struct Entry {
        double lastCheck = -std::numeric_limits<double>::infinity();
        std::int64_t lastAvailable = 0;
    };
    Locked<Entry> entry_;
};

/// Where a disk writer runs its work; the defaults are the application's, tests inject their own.
struct RecorderSharedOptions {
    /// File-system work (null: ThreadPool::io()).
    Executor* ioExecutor = nullptr;
    /// Where a side file's row is registered (null: ThreadPool::shared()).
    Executor* workerExecutor = nullptr;
    /// Uptime of the free-space cache and the pauses between attempts (null: Clock::current()).
    Clock* clock = nullptr;
    /// Free-space figure (null: homeVolumeAvailableCapacity).
    VolumeCapacityQuery capacity;
    /// Null: FreeSpaceCache::shared().
    FreeSpaceCache* freeSpaceCache = nullptr;
};

/// The recorders' disk writer: stores each segment file in the take's package folder and registers it as a
/// pending row of the upload queue; guards the disk (free-space check before every write, bounded retries),
/// caps a runaway stream at 2000 segments, and registers the side files the recording controller leaves in
/// the package.
///
/// - A segment is written under a temporary name in its folder and renamed into place, so a file under a
///   segment name is always complete; a failed attempt leaves nothing behind. Files are created 0600 without
///   following links, folders this creates 0700.
/// - The upload row of a segment is registered before the file takes its name, and the upload engine is told
///   (kUploadQueueChanged) once it has it.
/// - The project service and state are held weakly and re-read at every use.
/// - Create it with make(): tasks it starts hold it weakly.
class RecorderShared : public std::enable_shared_from_this<RecorderShared> {
public:
    /// The highest sequence number of a track that is written.
    static constexpr std::int64_t kSegmentCap = 2000;
    static constexpr std::string_view kErrorDomain = "build.tarsel.FragmentRecorders";
    static constexpr std::int64_t kNotEnoughDiskSpaceCode = 1;

    using Options = RecorderSharedOptions;

    /// The database service, when not given, is the project service's at this moment; the uuid is the
    /// project state's at this moment.
    static std::shared_ptr<RecorderShared> make(std::weak_ptr<ProjectService> projectService,
                                                std::weak_ptr<ProjectState> projectState,
                                                std::shared_ptr<SQLiteService> sqliteService = nullptr,
                                                Options options = {});
    ~RecorderShared();
    RecorderShared(const RecorderShared&) = delete;
    RecorderShared& operator=(const RecorderShared&) = delete;

    const std::optional<std::string>& currentUuid() const noexcept { return currentUuid_; }

    /// Runs a blocking callable on the I/O executor and returns its value (or rethrows its failure).
    template <class F> Task<std::invoke_result_t<F&>> performIO(F fn) {
        return runBlocking(*ioExecutor_, std::move(fn));
    }

    /// Runs `operation` (a callable returning a Task) up to `maxAttempts` times with a doubling pause that
    /// starts at `initialDelay` seconds; returns the first success or rethrows the last failure. Each failure
    /// but the last logs a warning, the last one an error.
    template <class Operation>
    Task<typename std::invoke_result_t<Operation&>::ValueType> retry(int maxAttempts, double initialDelay,
                                                                     Operation operation) {
        double delay = initialDelay;
        for (int attempt = 1;; ++attempt) {
            std::exception_ptr failure;
            std::string description;
            try {
                co_return co_await operation();
            } catch (const std::exception& error) {
                failure = std::current_exception();
                description = describeError(error);
            }
            if (attempt >= maxAttempts) {
                logger_.error(fmt::format("[RecorderShared] Operation failed after {} attempts: {}",
                                          maxAttempts, description));
                std::rethrow_exception(failure);
            }
            logger_.warning(
                fmt::format("[RecorderShared] Operation failed (attempt {}/{}): {}. Retrying in {}s...",
                            attempt, maxAttempts, description, delay));
            co_await pause(delay);
            delay *= 2;
        }
    }

    /// True when the segment must not be written because `sequence` exceeds the cap; counts and reports the
    /// drops (the 1st, 500th, 1000th ...).
    bool isOverSegmentCap(std::int64_t sequence, const std::filesystem::path& url);

    /// One attempt at writing one segment file (the initialisation bytes, then the segment bytes) at `url`
    /// and registering its upload row. Throws the file system's error, kErrorDomain/1 "Not enough disk
    /// space", or SQLiteService::UploadError saveFailed when the queue refused the row (no file is left
    /// then). A missing uuid or database is logged (CRITICAL) and counts as success.
    Task<void> writeSegment(std::filesystem::path url, std::shared_ptr<const Bytes> initializationData,
                            std::shared_ptr<const Bytes> segmentData, std::optional<double> duration,
                            std::int64_t sequence, std::string type);

    /// True when more than `requiredBytes` bytes are available (or the figure cannot be obtained).
    Task<bool> hasEnoughDiskSpace(std::int64_t requiredBytes);

    /// Registers a file that already lies in the take's package (an activity CSV) as an upload row with
    /// sequence 0 and duration 0.0; a missing file is logged and skipped. Returns at once.
    void addSideFile(std::string fileName, std::string type);

private:
    RecorderShared(std::weak_ptr<ProjectService> projectService, std::weak_ptr<ProjectState> projectState,
                   std::shared_ptr<SQLiteService> sqliteService, Options options);

    Task<void> pause(double seconds);
    /// The queue that holds the row now, or null when there is no take or no queue to hold it.
    Task<std::shared_ptr<SQLiteService>> registerUploadRow(std::filesystem::path url,
                                                           std::optional<double> duration,
                                                           std::int64_t sequence, std::string type);
    double uptime() const;

    Locked<std::int64_t> overCapDrops_{0};
    std::weak_ptr<ProjectService> projectService_;
    std::weak_ptr<ProjectState> projectState_;
    const QuorviaLogger logger_{"RecorderShared"};
    std::optional<std::string> currentUuid_;
    std::shared_ptr<SQLiteService> sqliteService_;
    Executor* ioExecutor_;
    Executor* workerExecutor_;
    Clock* clock_;
    VolumeCapacityQuery capacity_;
    FreeSpaceCache* freeSpaceCache_;
};

/// Writes `first` then `second` into a new hidden file beside `path` (created 0600, exclusively, never
/// through a link) and returns its path; nothing is left behind when a step fails. Throws the platform's
/// error.
std::filesystem::path writeTemporaryBeside(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> first,
                                           std::span<const std::uint8_t> second);

/// Renames `temporary` over `path` (a link at `path` is replaced, never written through); removes
/// `temporary` when that fails. Throws the platform's error.
void moveIntoPlace(const std::filesystem::path& temporary, const std::filesystem::path& path);

/// writeTemporaryBeside, then moveIntoPlace.
void writeFileReplacing(const std::filesystem::path& path, std::span<const std::uint8_t> first,
                        std::span<const std::uint8_t> second);

/// Creates `folder` and every missing folder above it, each new one 0700. Throws the platform's error.
void createPrivateDirectories(const std::filesystem::path& folder);

} // namespace qv
