#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Task.h"
#include "platform/sqlite/DatabaseWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

namespace db {
class DeferredDatabase;
}

/// Why the queue's database could not be opened.
struct DatabaseOpenFailure {
    enum class Kind {
        /// Another process holds the file (SQLite's busy or locked error), still after the retries.
        locked,
        /// Anything else that is no damage of the file: the folder or file cannot be made or opened.
        unavailable,
    };
    Kind kind = Kind::unavailable;
    /// The error's own description ("database is locked").
    std::string description;
    std::filesystem::path path;
};

/// A damaged database file that was moved aside, and a fresh queue started in its place.
struct DatabaseSetAside {
    /// Where the damaged file lies now (its -wal and -shm beside it, with the same name).
    std::filesystem::path movedTo;
    /// SQLite's description of the damage ("file is not a database").
    std::string reason;
};

/// Settings of DatabaseManager (defaults are the application's).
struct DatabaseManagerOptions {
    /// Where the awaitable database calls run their blocking work (null: ThreadPool::io()).
    Executor* blockingExecutor = nullptr;
    /// Called with the database right after it is opened, before configuration and migrations (tests install
    /// an access hook there).
    std::function<void(db::DatabaseWriter&)> didOpen;
    /// Asked when the file cannot be opened for a reason other than damage: resolves to true to try again,
    /// false to quit (the process then ends with status 1). Empty: the process ends as an initialisation
    /// failure. open() awaits the answer on its own executor; the constructor's opening waits for it on the
    /// constructing thread.
    std::function<Task<bool>(DatabaseOpenFailure)> askToRetry;
    /// Attempts at a file another process holds before askToRetry is asked; a second apart, each waits out
    /// the busy timeout.
    int lockedAttempts = 3;
    /// The constructor opens nothing: open() does, later, so that a launch can draw its first window before
    /// paying for the open, migrations and VACUUM, and without holding its thread while it waits for the
    /// file or for the person.
    bool openLater = false;
};

/// Owns the upload queue's SQLite database: where its file lives, how it is opened, its schema and
/// migrations, and the start-up check that activates incremental auto-vacuum.
///
/// File mode: "<Library>/Quorvia/<lowercased bundle identifier, or build.tarsel.quorvia>_0.sqlite", opened as
/// a connection pool labelled "QuorviaDB" (one writer, at most 2 read-only readers, write-ahead log,
/// synchronous NORMAL, 5 s busy timeout). Test mode: a private in-memory database with default settings;
/// nothing on disk.
///
/// The constructor (or, with openLater, open()) returns only with a ready, migrated database:
/// - A damaged file (SQLite's "file is not a database" or "database disk image is malformed") is moved aside
///   whole, with its -wal and -shm, as "<name>.damaged-<yyyy-MM-dd_HHmmss>.sqlite" beside it, and a fresh
///   queue is started; setAside() then says where it went.
/// - A file another process holds is tried lockedAttempts times; then, as for any other failure to create
///   the folder, open or migrate, askToRetry decides between another try and quitting. Without it the
///   process ends ("Database initialization failed: " + the error): the program does not run without its
///   queue.
/// - A failing configuration write or start-up VACUUM is logged and reported, and start-up goes on.
///
/// The folder is kept 0700 and the file (with its -wal, -shm and -journal) 0600, whatever the umask; wider
/// modes found at start are narrowed.
///
/// The schema (tables `uploads` and `upload_parts`, their column order, the five indexes and the stored value
/// forms) is a file format shared by every release; see QueueStatements.h.
class DatabaseManager {
public:
    using Options = DatabaseManagerOptions;

    explicit DatabaseManager(bool isTestMode = false, Options options = {});
    ~DatabaseManager();
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    /// The process-wide instance, read under the slot's lock; null before the first makeShared.
    static std::shared_ptr<DatabaseManager> shared();
    /// Creates a manager while holding the slot's lock (so a concurrent reader of shared() waits for a
    /// migrated database) and stores it in the slot, releasing any earlier one. Returns the new manager.
    static std::shared_ptr<DatabaseManager> makeShared(bool isTestMode, Options options = {});

    /// With openLater: opens and migrates the database as the constructor would, the blocking work on the
    /// blocking executor, the pause between attempts at a held file and the question to the person awaited
    /// without holding the calling thread. Called once. Until it has finished, the database's awaitable
    /// accesses wait for it and its blocking ones fail (see db::DeferredDatabase). Nothing to do for a
    /// manager made without openLater.
    Task<void> open();
    /// Whether the database is ready (always, for a manager made without openLater).
    bool isOpen() const noexcept;
    /// The database through which every read and write of the queue goes; with openLater, handed out
    /// before it is open (see open()).
    db::DatabaseWriter& dbPool() noexcept { return *dbPool_; }
    bool isTestMode() const noexcept { return isTestMode_; }
    /// The database file (empty in test mode; with openLater, read it once open() has finished).
    const std::filesystem::path& path() const noexcept { return path_; }
    /// The damaged file this start moved aside, if any (with openLater, once open() has finished).
    const std::optional<DatabaseSetAside>& setAside() const noexcept { return setAside_; }

    /// The migration identifiers, in order.
    static constexpr std::string_view kMigrationIdentifiers[] = {"v1_initial_schema", "v2_enable_auto_vacuum",
                                                                 "v3_add_indexes", "v4_status_counts",
                                                                 "v5_requeued_parts"};

    /// Outcome of the start-up auto-vacuum check: whether to run VACUUM, and the file size in whole MiB.
    struct AutoVacuumCheck {
        bool shouldVacuum = false;
        std::int64_t sizeMiB = 0;
        friend bool operator==(const AutoVacuumCheck&, const AutoVacuumCheck&) = default;
    };
    /// Vacuum only when the header reports incremental auto-vacuum (mode 2) and the file is under 100 MiB
    /// (104,857,600 bytes). An absent page count counts as 0, an absent page size as 4096.
    static AutoVacuumCheck autoVacuumCheck(std::optional<std::int64_t> mode,
                                           std::optional<std::int64_t> pageCount,
                                           std::optional<std::int64_t> pageSize);

    /// The database file location: creates "<Library>/Quorvia" when missing. Throws qv::Error when the folder
    /// cannot be created (after reporting it remotely).
    static std::filesystem::path databaseFileLocation();

private:
    struct Failure;
    /// One attempt at opening and migrating into opening_, a damaged file set aside and a new one started
    /// on the way; what went wrong otherwise.
    std::optional<Failure> attempt();
    /// Whether a held file gets another attempt before the person is asked (counting it in lockedTries).
    bool triesAgain(const Failure& failure, int& lockedTries) const;
    /// Logs and reports a failure the person is asked about; ends the process when nobody can be asked.
    DatabaseOpenFailure reportFailure(const Failure& failure) const;
    [[noreturn]] void quitUnopened() const;
    void openFile();
    void migrate();
    /// Moves the damaged file and its companions aside; throws when the main file cannot be moved.
    DatabaseSetAside moveAside(const std::string& reason) const;

    Options options_;
    /// The database being opened and migrated by attempt(), until it is handed over.
    std::unique_ptr<db::DatabaseWriter> opening_;
    std::unique_ptr<db::DatabaseWriter> dbPool_;
    /// dbPool_ itself with openLater.
    db::DeferredDatabase* deferred_ = nullptr;
    bool openStarted_ = false;
    QuorviaLogger logger_{"DatabaseManager"};
    bool isTestMode_;
    std::filesystem::path path_;
    std::optional<DatabaseSetAside> setAside_;
};

} // namespace qv
