/*
 * Writes recorded segments to disk and queues them for upload. writeSegment makes one attempt: it
 * makes sure the folder exists, checks free space, writes a hidden file, registers the upload row,
 * renames the file and then announces the queue change. The blocking file calls on that path run
 * on the I/O executor while the coroutine waits. The free-space figure goes through a cache that
 * several writers can share, and the project service and state are reached through weak pointers
 * locked at use. The writing helpers remove their own temporary file when a step fails.
 */
#include "core/recording/RecorderShared.h"

#include "core/foundation/FileSystemService.h"
#include "core/model/ProjectState.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/ProjectService.h"
#include "core/upload/RecordingPaths.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/UserFolders.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Loops because write() may take fewer bytes than it was given: if 4 of 10 are taken, the next
// call starts at offset 4 with 6 left. An empty span makes no call, which is how an absent
// initialisation or segment part passes through.
void writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            // A signal arrived before anything was written, so the same range is tried again.
            if (errno == EINTR) {
                continue;
            }
            throw posixError(errno, "write");
        }
        written += static_cast<std::size_t>(n);
    }
}

// Shared by the whole process, so two attempts at the same path get different temporary names.
std::atomic<std::uint64_t> temporaryCounter{0};

} // namespace

std::optional<std::int64_t> homeVolumeAvailableCapacity() {
    struct statvfs info {};
    if (::statvfs(UserFolders::home().c_str(), &info) != 0) {
        throw posixError(errno, "statvfs");
    }
    // No figure is not the same as a failure: hasEnoughDiskSpace refuses the write for a missing
    // figure, but lets it go ahead when this function throws.
    if (info.f_frsize == 0) {
        return std::nullopt;
    }
    // Both factors are widened to 64 bits before the multiplication: 1,000 free blocks of 4,096
    // bytes give 4,096,000.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

FreeSpaceCache& FreeSpaceCache::shared() {
    // Allocated and never deleted, so a writer still running while the process exits can go on
    // using it.
    static FreeSpaceCache* cache = new FreeSpaceCache();
    return *cache;
}

std::optional<std::int64_t> FreeSpaceCache::usable(double uptime) const {
    return entry_.withLock([&](const Entry& entry) -> std::optional<std::int64_t> {
        // An entry of 2,000,000,000 bytes stored at uptime 100 serves until just before 130. One
        // of 900,000,000 is never served, so a nearly full disk is measured at each check. Before
        // the first store, lastCheck is minus infinity, which makes the age infinite and the entry
        // unusable.
        if (uptime - entry.lastCheck < kValiditySeconds && entry.lastAvailable >= kMinimumCachedBytes) {
            return entry.lastAvailable;
        }
        return std::nullopt;
    });
}

void FreeSpaceCache::store(double uptime, std::int64_t availableBytes) {
    entry_.set(Entry{uptime, availableBytes});
}

void createPrivateDirectories(const fs::path& folder) {
    if (folder.empty()) {
        return;
    }
    fs::path current;
    // Grows the path one component at a time: /a/b tries /, then /a, then /a/b. EEXIST is the
    // normal answer for folders already there, and those keep the mode they have.
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            throw posixError(errno, "mkdir " + current.string());
        }
    }
    // mkdir also answers EEXIST when a plain file holds the name, so the last component is checked
    // to be a folder. stat() follows links, so a link to a folder is accepted.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        throw posixError(errno, "stat " + folder.string());
    }
    if (!S_ISDIR(st.st_mode)) {
        throw posixError(ENOTDIR, "mkdir " + folder.string());
    }
}

fs::path writeTemporaryBeside(const fs::path& path, std::span<const std::uint8_t> first,
                              std::span<const std::uint8_t> second) {
    // For take.m4s in process 42 with the counter at 0, the name is .take.m4s.partial-42-0. It
    // lies in the target's own folder because rename() cannot cross file systems.
    const fs::path temporary =
        path.parent_path() / ("." + path.filename().string() + ".partial-" + std::to_string(::getpid()) +
                              "-" + std::to_string(temporaryCounter.fetch_add(1)));
    // O_EXCL fails when the name is already taken, so the unlink calls below only ever remove a
    // file that this call created.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw posixError(errno, "open " + path.filename().string());
    }
    try {
        // Two writes on one descriptor: the initialisation bytes are never joined with the segment.
        writeAll(fd, first);
        writeAll(fd, second);
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // close() can report a write error that write() did not, so its failure also discards the
    // file. errno is saved first because unlink() may overwrite it.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw posixError(error, "close " + path.filename().string());
    }
    return temporary;
}

void moveIntoPlace(const fs::path& temporary, const fs::path& path) {
    // rename() replaces a link at `path` itself and never writes through it.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw posixError(error, "rename " + path.filename().string());
    }
}

void writeFileReplacing(const fs::path& path, std::span<const std::uint8_t> first,
                        std::span<const std::uint8_t> second) {
    moveIntoPlace(writeTemporaryBeside(path, first, second), path);
}

std::shared_ptr<RecorderShared> RecorderShared::make(std::weak_ptr<ProjectService> projectService,
                                                     std::weak_ptr<ProjectState> projectState,
                                                     std::shared_ptr<SQLiteService> sqliteService,
                                                     Options options) {
    return std::shared_ptr<RecorderShared>(new RecorderShared(
        std::move(projectService), std::move(projectState), std::move(sqliteService), std::move(options)));
}

RecorderShared::RecorderShared(std::weak_ptr<ProjectService> projectService,
                               std::weak_ptr<ProjectState> projectState,
                               std::shared_ptr<SQLiteService> sqliteService, Options options)
    : projectService_(std::move(projectService)), projectState_(std::move(projectState)),
      sqliteService_(std::move(sqliteService)),
      ioExecutor_(options.ioExecutor ? options.ioExecutor : &ThreadPool::io()),
      workerExecutor_(options.workerExecutor ? options.workerExecutor : &ThreadPool::shared()),
      clock_(options.clock ? options.clock : &Clock::current()),
      capacity_(options.capacity ? std::move(options.capacity)
                                 : VolumeCapacityQuery(homeVolumeAvailableCapacity)),
      freeSpaceCache_(options.freeSpaceCache ? options.freeSpaceCache : &FreeSpaceCache::shared()) {
    // The members are locked here, not the parameters, which were moved from in the initialiser
    // list.
    if (!sqliteService_) {
        if (auto service = projectService_.lock()) {
            sqliteService_ = service->sqliteService();
        }
    }
    // Taken once: registerUploadRow prefers this copy, so segments stay with this uuid even if the
    // state holds another one later.
    if (auto state = projectState_.lock()) {
        currentUuid_ = state->uuid();
    }
}

RecorderShared::~RecorderShared() = default;

double RecorderShared::uptime() const {
    return std::chrono::duration<double>(clock_->hostNow().time_since_epoch()).count();
}

Task<void> RecorderShared::pause(double seconds) {
    try {
        co_await sleepFor(*clock_, secondsToDuration(seconds));
    } catch (const CancellationError&) {
        // An interrupted pause only shortens the wait; the next attempt goes ahead.
    }
}

// Sequence 2000 is still written and 2001 is the first to be dropped. The drop count belongs to
// this object, not to a single track.
bool RecorderShared::isOverSegmentCap(std::int64_t sequence, const fs::path& url) {
    if (sequence <= kSegmentCap) {
        return false;
    }
    // Increment and read happen under one lock, so concurrent callers get different counts and no
    // reporting mark is skipped or logged twice.
    const std::int64_t drops = overCapDrops_.withLock([](std::int64_t& count) { return ++count; });
    if (drops == 1 || drops % 500 == 0) {
        const std::string name = url.filename().string();
        logger_.error(
            fmt::format("[RecorderShared] Dropping over-cap segment {}: sequence {} > {} ({} dropped) "
                        "\u2014 runaway recording",
                        name, sequence, kSegmentCap, drops));
        QuorviaLogger::remoteLogCapture(fmt::format("[RecorderShared] Dropping over-cap segment {}: sequence "
                                                    "{} ({} dropped) \u2014 runaway recording",
                                                    name, sequence, drops));
    }
    return true;
}

// The cache can only say yes: a figure that is stale or too small for this request leads to a new
// query. The comparison is strict, so 5,000 bytes required with exactly 5,000 free is refused.
Task<bool> RecorderShared::hasEnoughDiskSpace(std::int64_t requiredBytes) {
    if (auto cached = freeSpaceCache_->usable(uptime()); cached && *cached > requiredBytes) {
        co_return true;
    }
    struct Figure {
        bool failed = false;
        std::optional<std::int64_t> bytes;
    };
    // The failure travels as a value because the two cases without a figure must stay apart: a
    // query that threw returns true below, one that had nothing to report returns false.
    auto query = [capacity = capacity_]() -> Figure {
        try {
            return Figure{false, capacity()};
        } catch (...) {
            return Figure{true, std::nullopt};
        }
    };
    const Figure figure = co_await performIO(std::move(query));
    if (figure.failed) {
        co_return true; // a failed query lets the write go ahead
    }
    if (!figure.bytes) {
        co_return false;
    }
    freeSpaceCache_->store(uptime(), *figure.bytes);
    co_return *figure.bytes > requiredBytes;
}

// The parameters are taken by value because the coroutine suspends several times and must not
// depend on the caller's arguments. Failures before the write step leave no file to clean up.
Task<void> RecorderShared::writeSegment(fs::path url, std::shared_ptr<const Bytes> initializationData,
                                        std::shared_ptr<const Bytes> segmentData,
                                        std::optional<double> duration, std::int64_t sequence,
                                        std::string type) {
    const fs::path folder = url.parent_path();
    // The error code is dropped on purpose: a folder that cannot be examined counts as missing,
    // and if it cannot be created either, createPrivateDirectories throws the reason.
    auto exists = [folder] {
        std::error_code ignored;
        return fs::is_directory(folder, ignored);
    };
    if (!co_await performIO(std::move(exists))) {
        auto create = [folder] {
            createPrivateDirectories(folder);
        };
        co_await performIO(std::move(create));
    }

    const auto required = static_cast<std::int64_t>((initializationData ? initializationData->size() : 0) +
                                                    (segmentData ? segmentData->size() : 0));
    if (!co_await hasEnoughDiskSpace(required)) {
        throw Error(std::string(kErrorDomain), kNotEnoughDiskSpaceCode, "Not enough disk space");
    }

    // The captured shared pointers keep the bytes alive while the I/O executor writes them. A null
    // pointer is written as an empty part.
    auto write = [url, initializationData, segmentData] {
        const Bytes none;
        return writeTemporaryBeside(url, initializationData ? *initializationData : none,
                                    segmentData ? *segmentData : none);
    };
    const fs::path temporary = co_await performIO(std::move(write));

    // The queue learns of the segment before it has its name: a file under a segment's name then always has
    // its row, so a process killed in between leaves only a hidden partial file (and a row whose file never
    // came, which the engine's missing-file pass retires), never a complete segment that is not uploaded and
    // keeps its track from being finalised. The engine hears of it once it has its name: a pass woken before
    // would find no file and leave the part to the next pass, seconds later.
    std::exception_ptr failure;
    std::shared_ptr<SQLiteService> queue;
    try {
        queue = co_await registerUploadRow(url, duration, sequence, std::move(type));
    } catch (...) {
        // co_await is not allowed inside a catch block, so the exception is kept, the temporary
        // file is removed after the block, and only then is the exception thrown on.
        failure = std::current_exception();
    }
    if (failure) {
        auto discard = [temporary] {
            ::unlink(temporary.c_str());
        };
        co_await performIO(std::move(discard));
        std::rethrow_exception(failure);
    }
    // If the rename fails, moveIntoPlace removes the temporary file and its exception ends the
    // attempt before the queue change is announced.
    auto publish = [temporary, url] {
        moveIntoPlace(temporary, url);
    };
    co_await performIO(std::move(publish));
    // Null means that no row was added for lack of a uuid or a database. The segment still has its
    // final name on disk, but there is nothing to announce.
    if (queue) {
        co_await queue->postQueueChanged();
    }
}

// The uuid and database held since construction come first; the project state and service are
// asked only when those are absent, which covers values that became available later. A null result
// lets writeSegment carry on, while an exception makes it discard the file.
Task<std::shared_ptr<SQLiteService>> RecorderShared::registerUploadRow(fs::path url,
                                                                       std::optional<double> duration,
                                                                       std::int64_t sequence,
                                                                       std::string type) {
    std::optional<std::string> uuid = currentUuid_;
    if (!uuid) {
        if (auto state = projectState_.lock()) {
            uuid = state->uuid();
        }
    }
    std::shared_ptr<SQLiteService> database = sqliteService_;
    if (!database) {
        if (auto service = projectService_.lock()) {
            database = service->sqliteService();
        }
    }
    const std::string name = url.filename().string();
    if (!uuid) {
        logger_.error(
            "[RecorderShared] CRITICAL: uuid is nil (both captured and projectState), cannot add segment "
            "to database");
        logger_.error("[RecorderShared] File exists at: " + url.string() +
                      " but will not upload - recovery needed");
        QuorviaLogger::remoteLogCapture("[RecorderShared] uuid is nil for segment " + name);
        co_return nullptr;
    }
    if (!database) {
        logger_.error(
            "[RecorderShared] CRITICAL: sqliteService is nil (both direct and via projectService), cannot "
            "add segment to database");
        logger_.error("[RecorderShared] File exists at: " + url.string() +
                      " but will not upload - recovery needed");
        QuorviaLogger::remoteLogCapture("[RecorderShared] sqliteService is nil for segment " + name);
        co_return nullptr;
    }
    // byCaller leaves the notice to writeSegment, which sends it after the rename.
    const auto outcome = co_await database->addUploadPart(
        url.string(), *uuid, duration, sequence, std::move(type), SQLiteService::QueueNotice::byCaller);
    if (outcome == SQLiteService::AddUploadPartOutcome::failed) {
        // Named without its row, the segment would never be uploaded and its track never finalised: the
        // attempt fails instead, and the next one queues it again.
        throw SQLiteService::UploadError(SQLiteService::UploadError::Kind::saveFailed);
    }
    co_return database;
}

// The checks run on the caller's thread, and only the row is added on the worker executor. Without
// a state, uuid, package name or recordings folder it returns without logging.
void RecorderShared::addSideFile(std::string fileName, std::string type) {
    auto state = projectState_.lock();
    if (!state) {
        return;
    }
    const auto uuid = state->uuid();
    const auto packageName = state->packageName();
    if (!uuid || !packageName) {
        return;
    }
    const std::string root = FileSystemService::recordingsFolderPath();
    if (root.empty()) {
        return;
    }
    // Both names come from stored or outside data: each must stay one component inside the package.
    if (!RecordingPaths::isSinglePathComponent(*packageName) ||
        !RecordingPaths::isSinglePathComponent(fileName)) {
        logger_.error("[RecorderShared] Refusing side file " + fileName +
                      " - not a plain file name in the package");
        return;
    }
    const std::string path = (fs::path(root) / *packageName / fileName).string();
    // lstat() does not follow links, so a symbolic link is skipped just like a folder or a missing
    // file.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        logger_.log("[RecorderShared] Skipping CSV " + fileName + " - file does not exist at " + path);
        return;
    }
    // The task receives the writer as an argument and does not capture `this`, so waiting to run
    // does not keep the writer alive. Path and uuid are fixed at the time of the call, but the
    // project service is locked when the task runs, and no row is added if it has gone by then.
    auto body = [path, uuid = *uuid,
                 type = std::move(type)](std::shared_ptr<RecorderShared> self) -> Task<void> {
        auto service = self->projectService_.lock();
        if (!service || !service->sqliteService()) {
            co_return;
        }
        co_await service->sqliteService()->addUploadPart(path, uuid, 0.0, 0, type);
    };
    detachWeak(*workerExecutor_, weak_from_this(), std::move(body));
}

} // namespace qv
