/*
 * Opens the upload queue's SQLite database, brings its schema up to date and decides what happens
 * when that fails. The constructor does this on the calling thread, or, with openLater, installs a
 * deferred database that open() fills in afterwards. Both run attempt(), which builds the
 * connection in opening_ and leaves it there on success, so users never get a database whose
 * migrations have not finished. A damaged file is moved aside and replaced, a locked one is tried
 * again after a pause, and what remains is put to askToRetry, where a refusal ends the process.
 */
#include "core/queue/DatabaseManager.h"

#include "core/foundation/Env.h"
#include "core/model/PathConverter.h"
#include "core/queue/QueueStatements.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Sleep.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/DateText.h"
#include "platform/base/Error.h"
#include "platform/base/UserFolders.h"
#include "platform/sqlite/DatabaseError.h"
#include "platform/sqlite/DatabaseMigrator.h"
#include "platform/sqlite/DatabasePool.h"
#include "platform/sqlite/DatabaseQueue.h"
#include "platform/sqlite/DeferredDatabase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kVacuumCeilingBytes = 104'857'600; // 100 MiB
constexpr std::int64_t kMebibyte = 1'048'576;
// Between two attempts at a file another process holds.
constexpr std::chrono::seconds kLockedPause{1};

// Function-local statics are built on first use, so the lock and the slot work even when they are
// reached during another source file's static initialisation.
std::mutex& sharedSlotLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<DatabaseManager>& sharedSlot() {
    static std::shared_ptr<DatabaseManager> slot;
    return slot;
}

// The companions SQLite keeps beside a database file.
constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};

enum class OpenFailureKind { damaged, locked, other };

// Errors that are not a DatabaseError, such as the posixError() of a failed chmod, count as other:
// they cause neither a move aside nor a timed retry and go straight to the question.
OpenFailureKind classify(const std::exception& error) {
    if (const auto* database = dynamic_cast<const db::DatabaseError*>(&error)) {
        if (database->isDamagedDatabase()) {
            return OpenFailureKind::damaged;
        }
        if (database->isLocked()) {
            return OpenFailureKind::locked;
        }
    }
    return OpenFailureKind::other;
}

// The queue holds share ids, paths and project descriptions: only its owner may read it. Narrows a wider mode
// (never widens one); a missing item is left alone.
void keepPrivate(const fs::path& path, mode_t allowed) {
    struct stat st {};
    // The test looks for permission bits outside the allowed set. With 0600 allowed, 0644 has 0044
    // too many and becomes 0600, while 0400 has none and stays as it is.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777 & ~allowed) != 0) {
        if (::chmod(path.c_str(), st.st_mode & allowed) != 0) {
            throw posixError(errno, "Cannot restrict the access of " + path.string());
        }
    }
}

// Creates the database file 0600 before SQLite does (it would make it 0644 less the umask); SQLite gives the
// -wal and -shm it creates the mode of the file.
void createPrivateFile(const fs::path& path) {
    // O_EXCL tells a file made here from one that was there already. EEXIST is the normal result
    // at later starts and is not an error.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const int set = ::fchmod(fd, 0600); // the umask may have taken more than group and others
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (set != 0) {
            throw posixError(error, "Cannot restrict the access of " + path.string());
        }
    } else if (errno != EEXIST) {
        throw posixError(errno, "Cannot create " + path.string());
    }
    // Covers a database and companions left by an earlier run with a wider mode; for a file just
    // created it changes nothing.
    keepPrivate(path, 0600);
    for (const char* suffix : kCompanionSuffixes) {
        keepPrivate(path.string() + suffix, 0600);
    }
}

} // namespace

// The outcome of a failed attempt: kind selects between a retry and the question, description goes
// to the logs and into the question, and printed is the text for fatalError().
struct DatabaseManager::Failure {
    OpenFailureKind kind = OpenFailureKind::other;
    std::string description;
    std::string printed;
};

DatabaseManager::DatabaseManager(bool isTestMode, Options options)
    : options_(std::move(options)), isTestMode_(isTestMode) {
    if (options_.openLater) {
        auto deferred = std::make_unique<db::DeferredDatabase>("QuorviaDB", options_.blockingExecutor);
        // A bare pointer to the object dbPool_ owns from the next line on. A null deferred_
        // therefore marks a manager that opened its database in the constructor.
        deferred_ = deferred.get();
        dbPool_ = std::move(deferred);
        return;
    }
    int lockedTries = 0;
    for (;;) {
        const std::optional<Failure> failure = attempt();
        if (!failure) {
            dbPool_ = std::move(opening_);
            return;
        }
        if (triesAgain(*failure, lockedTries)) {
            std::this_thread::sleep_for(kLockedPause);
            continue;
        }
        // Blocks the constructing thread until the question is answered. A yes starts a new round
        // with the full number of locked attempts.
        if (!syncWait(options_.askToRetry(reportFailure(*failure)))) {
            quitUnopened();
        }
        lockedTries = 0;
    }
}

// The loop of the constructor, on the caller's executor; nothing here may hold its thread: the attempts run
// on the blocking executor, and the question is answered while the caller's loop goes on (it is the main
// thread's in the app, which draws the question).
Task<void> DatabaseManager::open() {
    if (deferred_ == nullptr) {
        co_return;
    }
    // The flag is set before the first suspension, so a second call throws even while the first is
    // still waiting for an attempt or an answer.
    if (std::exchange(openStarted_, true)) {
        throw std::logic_error("DatabaseManager::open() is called once");
    }
    Executor& blocking = options_.blockingExecutor != nullptr ? *options_.blockingExecutor : ThreadPool::io();
    int lockedTries = 0;
    for (;;) {
        // The job and this coroutine both reach the manager through a plain this pointer, so the
        // manager must outlive them.
        auto work = runBlocking(blocking, [this] { return attempt(); });
        const std::optional<Failure> failure = co_await std::move(work);
        if (!failure) {
            deferred_->open(std::move(opening_));
            co_return;
        }
        if (triesAgain(*failure, lockedTries)) {
            co_await sleepFor(kLockedPause);
            continue;
        }
        auto ask = options_.askToRetry(reportFailure(*failure));
        if (!co_await std::move(ask)) {
            quitUnopened();
        }
        lockedTries = 0;
    }
}

// Without a deferred database the constructor returns only after a successful attempt, so such a
// manager counts as open from the start.
bool DatabaseManager::isOpen() const noexcept {
    return deferred_ == nullptr || deferred_->isOpen();
}

// Makes one attempt, or two when a damaged file could be moved aside in between. On success
// opening_ holds the migrated database for the caller to take; on failure it is empty and the
// returned Failure says why.
std::optional<DatabaseManager::Failure> DatabaseManager::attempt() {
    for (;;) {
        std::exception_ptr failure;
        try {
            openFile();
            migrate();
            return std::nullopt;
        } catch (const std::exception&) {
            failure = std::current_exception();
        }
        // Closes the database before moveAside() may rename its files. The exception was kept in a
        // pointer so that this can happen outside the handler.
        opening_.reset();
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            const std::string description = describeError(error);
            const OpenFailureKind kind = classify(error);
            // An in-memory database has no file to move. setAside_ limits the replacement to one
            // per manager: if the new file is reported damaged too, the failure goes to the caller
            // instead of looping.
            if (kind == OpenFailureKind::damaged && !isTestMode_ && !setAside_) {
                logger_.error("[DatabaseManager] The database is damaged: " + description);
                try {
                    setAside_ = moveAside(description);
                    logger_.error("[DatabaseManager] Moved the damaged database aside to " +
                                  setAside_->movedTo.string() + " and started a new queue");
                    QuorviaLogger::remoteLogCapture("[DatabaseManager] Damaged DB moved aside: " +
                                                    description);
                    continue;
                } catch (const std::exception& moveError) {
                    // setAside_ is still empty here, so the original damage is reported below, and
                    // a later attempt after a yes may try the move again.
                    logger_.error("[DatabaseManager] Cannot move the damaged database aside: " +
                                  describeError(moveError));
                }
            }
            return Failure{kind, description, db::printedDescription(error)};
        }
    }
}

bool DatabaseManager::triesAgain(const Failure& failure, int& lockedTries) const {
    // The count advances for locked failures only. With lockedAttempts at 3, the first two
    // failures return true and the third returns false, which gives two pauses before the
    // question. Zero or a negative value is treated as 1, so the question comes at once.
    if (failure.kind != OpenFailureKind::locked || ++lockedTries >= std::max(1, options_.lockedAttempts)) {
        return false;
    }
    logger_.warning("[DatabaseManager] The database is held by another process (" + failure.description +
                    "), trying again");
    return true;
}

DatabaseOpenFailure DatabaseManager::reportFailure(const Failure& failure) const {
    logger_.error("[DatabaseManager] Database initialization failed: " + failure.description);
    QuorviaLogger::remoteLogCapture("[DatabaseManager] Local DB storage issue " + failure.description);
    // Both callers evaluate this function as the argument of askToRetry, so a missing callback
    // ends here before it could be invoked.
    if (!options_.askToRetry) {
        fatalError("Database initialization failed: " + failure.printed);
    }
    DatabaseOpenFailure asked;
    // Damage that could not be repaired by moving the file is also shown as unavailable; only a
    // lock has a kind of its own.
    asked.kind = failure.kind == OpenFailureKind::locked ? DatabaseOpenFailure::Kind::locked
                                                         : DatabaseOpenFailure::Kind::unavailable;
    asked.description = failure.description;
    asked.path = path_;
    return asked;
}

void DatabaseManager::quitUnopened() const {
    logger_.error("[DatabaseManager] Quitting: the queue cannot be opened");
    // _Exit() runs no destructors or atexit handlers and need not flush stdio, so buffered log
    // output is written out first.
    std::fflush(nullptr);
    std::_Exit(1);
}

DatabaseSetAside DatabaseManager::moveAside(const std::string& reason) const {
    const fs::path folder = path_.parent_path();
    const std::string stamp = formatDate(Date::now(), DateTextForm::packageName);
    const std::string stem = path_.stem().string() + ".damaged-" + stamp;
    fs::path target = folder / (stem + ".sqlite");
    // rename() silently replaces an existing target, so a free name is searched for: after
    // "<stem>.sqlite" come "<stem>-2.sqlite", "<stem>-3.sqlite" and so on. A leftover "-wal" also
    // makes a name taken, since SQLite would read it as the moved file's log.
    for (int n = 2; fs::exists(target) || fs::exists(target.string() + "-wal"); ++n) {
        target = folder / (stem + "-" + std::to_string(n) + ".sqlite");
    }
    // The log and shared memory go with the file: SQLite reads the log of "<file>-wal" only.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        throw posixError(errno, "Cannot move " + path_.filename().string());
    }
    // Companions are often absent, so ENOENT is ignored. Other failures are only logged, because
    // the main file has already moved by now.
    for (const char* suffix : kCompanionSuffixes) {
        const std::string from = path_.string() + suffix;
        if (::rename(from.c_str(), (target.string() + suffix).c_str()) != 0 && errno != ENOENT) {
            logger_.error("[DatabaseManager] Cannot move " + fs::path(from).filename().string() +
                          " aside: " + posixError(errno, "rename").description());
            ::unlink(from.c_str()); // a stale log must not be read into the new file
        }
    }
    return DatabaseSetAside{target, reason};
}

DatabaseManager::~DatabaseManager() = default;

std::shared_ptr<DatabaseManager> DatabaseManager::shared() {
    std::lock_guard lock(sharedSlotLock());
    return sharedSlot();
}

// The lock is held during construction, so shared() on another thread waits until a database
// opened in the constructor is ready. The callbacks run in that time must not call shared()
// themselves, as the mutex is not recursive. If construction throws, the slot keeps its previous
// manager.
std::shared_ptr<DatabaseManager> DatabaseManager::makeShared(bool isTestMode, Options options) {
    std::lock_guard lock(sharedSlotLock());
    auto manager = std::make_shared<DatabaseManager>(isTestMode, std::move(options));
    sharedSlot() = manager;
    return manager;
}

fs::path DatabaseManager::databaseFileLocation() {
    auto bundle = Bundle::main();
    // The bundle identifier becomes part of the file name, so builds with different identifiers
    // keep separate queues in the same folder.
    const std::string identifier =
        asciiLowercased(bundle->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
    const fs::path folder(PathConverter::normalizedPath((UserFolders::library() / "Quorvia").string()));
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder.parent_path(), ec);
        // The chmod() restores owner bits the umask may have taken from mkdir(). EEXIST means
        // another process created the folder after the check above; that is accepted, and
        // keepPrivate() below still narrows its mode.
        if (!ec && (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) &&
            errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
        }
        if (ec) {
            Error error = posixError(ec.value(), "Cannot create the folder " + folder.string());
            QuorviaLogger::remoteLogCapture("[DatabaseManager] Failed to create database directory: " +
                                            error.description());
            throw error;
        }
    }
    keepPrivate(folder, 0700);
    return folder / (identifier + "_0.sqlite");
}

void DatabaseManager::openFile() {
    const Options& options = options_;
    if (isTestMode_) {
        // A plain ":memory:" database belongs to the one connection that opened it; further
        // connections, as in a pool, would each see an empty database of their own. path_ stays
        // empty in this mode.
        opening_ = std::make_unique<db::DatabaseQueue>(":memory:", "QuorviaDB", options.blockingExecutor);
        logger_.log("[DatabaseManager] In memory DB for testing with DatabaseQueue");
        if (options.didOpen) {
            options.didOpen(*opening_);
        }
        return;
    }

    path_ = databaseFileLocation();
    logger_.log("[DatabaseManager] path is " + path_.string());
    // Must come before the pool is opened, or SQLite would create the file with its own wider
    // mode.
    createPrivateFile(path_);
    opening_ = std::make_unique<db::DatabasePool>(
        path_, db::DatabasePool::Configuration{"QuorviaDB", std::chrono::milliseconds(5000), 2,
                                               options.blockingExecutor});
    if (options.didOpen) {
        options.didOpen(*opening_);
    }

    try {
        opening_->write([](db::Connection& c) {
            c.executeScript("PRAGMA journal_mode=WAL");
            // In a database that already has tables, switching from no auto-vacuum to this mode
            // takes effect only after a VACUUM, which is why migrate() ends with one.
            c.executeScript("PRAGMA auto_vacuum=INCREMENTAL");
        });
        logger_.log("[DatabaseManager] Enabled WAL mode with auto-vacuum and checkpoint configuration");
    } catch (const std::exception& error) {
        const std::string description = describeError(error);
        logger_.error("[DatabaseManager] Failed to configure database: " + description +
                      " - continuing with defaults");
        QuorviaLogger::remoteLogCapture("[DatabaseManager] DB configuration failed: " + description);
    }
}

DatabaseManager::AutoVacuumCheck DatabaseManager::autoVacuumCheck(std::optional<std::int64_t> mode,
                                                                  std::optional<std::int64_t> pageCount,
                                                                  std::optional<std::int64_t> pageSize) {
    // SQLite reports 0 for no auto-vacuum, 1 for full and 2 for incremental.
    if (mode.value_or(0) != 2) {
        return {};
    }
    // For example, 2,560 pages of 4,096 bytes are 10,485,760 bytes, giving a vacuum and a size of
    // 10. At 25,600 pages the size equals the ceiling exactly, which is no longer below it, so
    // there is no vacuum and the size is 100.
    const std::int64_t bytes = pageCount.value_or(0) * pageSize.value_or(4096);
    return {bytes < kVacuumCeilingBytes, bytes / kMebibyte};
}

// Each body is tied to its identifier by index. A new migration therefore takes the next index and
// is registered last; reordering the list would attach bodies to the wrong identifiers.
void DatabaseManager::migrate() {
    const QuorviaLogger& logger = logger_;
    db::DatabaseMigrator migrator;
    migrator.registerMigration(std::string(kMigrationIdentifiers[0]), [](db::Connection& c) {
        c.execute(QueueSql::kCreateUploads);
        c.execute(QueueSql::kCreateUploadParts);
    });
    migrator.registerMigration(std::string(kMigrationIdentifiers[1]), [&logger](db::Connection& c) {
        const auto mode = c.fetchValue<std::int64_t>("PRAGMA auto_vacuum");
        if (mode.value_or(0) == 0) {
            logger.log("[Migration] Enabling auto-vacuum for existing database");
            c.executeScript("PRAGMA auto_vacuum=INCREMENTAL");
        } else {
            // Dereferencing mode is valid here, because an absent value counts as 0 and takes the
            // other branch.
            logger.log("[Migration] Auto-vacuum already enabled (mode: " + std::to_string(*mode) + ")");
        }
    });
    migrator.registerMigration(std::string(kMigrationIdentifiers[2]), [&logger](db::Connection& c) {
        logger.log("[Migration] Adding indexes for upload_parts table");
        for (std::string_view sql : QueueSql::kCreateIndexes) {
            c.execute(sql);
        }
        logger.log("[Migration] Indexes created successfully");
    });
    migrator.registerMigration(std::string(kMigrationIdentifiers[3]), [](db::Connection& c) {
        for (std::string_view sql : QueueSql::kCreateStatusCounts) {
            c.execute(sql);
        }
    });
    migrator.registerMigration(std::string(kMigrationIdentifiers[4]), [](db::Connection& c) {
        for (std::string_view sql : QueueSql::kCreateRequeuedParts) {
            c.execute(sql);
        }
    });
    migrator.migrate(*opening_);
    logger_.log("[Migration] All database migrations completed successfully");

    // This part runs at every successful migrate() call, not just when a migration was applied, so
    // an incremental database below the ceiling is vacuumed at each start.
    const AutoVacuumCheck check = opening_->read([](db::Connection& c) {
        return autoVacuumCheck(c.fetchValue<std::int64_t>("PRAGMA auto_vacuum"),
                               c.fetchValue<std::int64_t>("PRAGMA page_count"),
                               c.fetchValue<std::int64_t>("PRAGMA page_size"));
    });
    const std::string size = std::to_string(check.sizeMiB);
    if (check.shouldVacuum) {
        logger_.log("[Migration] Database size " + size + "MB - running VACUUM to activate auto-vacuum");
        // VACUUM needs free space about the size of the file. A full disk must not keep the program (and the
        // takes waiting in its queue) from starting: the vacuum is retried at the next start.
        try {
            opening_->vacuum();
            logger_.log("[Migration] Auto-vacuum activated successfully via VACUUM");
        } catch (const std::exception& error) {
            // Rethrowing takes the error to attempt(), whose handler does the moving. Any other
            // failure, a lock included, leaves the migrated database in use.
            if (classify(error) == OpenFailureKind::damaged) {
                throw; // a damaged file is set aside, not used
            }
            const std::string description = describeError(error);
            logger_.error("[Migration] VACUUM failed, continuing without it: " + description);
            QuorviaLogger::remoteLogCapture("[DatabaseManager] Start-up VACUUM failed: " + description);
        }
    } else if (check.sizeMiB >= 1) {
        // With incremental mode set, only a file at or above the ceiling gets here: 26,000 pages
        // of 4,096 bytes, for instance, are logged as 101MB, the fraction being cut off.
        logger_.warning(
            "[Migration] Database too large (" + size +
            "MB) - auto-vacuum setting applied but VACUUM will be skipped. Will take effect on next "
            "manual vacuum.");
    }
}

} // namespace qv
