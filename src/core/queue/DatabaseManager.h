#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/sqlite/DatabaseWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

/// Settings of DatabaseManager (defaults are the application's).
struct DatabaseManagerOptions {
    /// Where the awaitable database calls run their blocking work (null: ThreadPool::io()).
    Executor* blockingExecutor = nullptr;
    /// Called with the database right after it is opened, before configuration and migrations (tests install
    /// an access hook there).
    std::function<void(db::DatabaseWriter&)> didOpen;
};

/// Owns the upload queue's SQLite database: where its file lives, how it is opened, its schema and
/// migrations, and the start-up check that activates incremental auto-vacuum.
///
/// File mode: "<Library>/Quorvia/<lowercased bundle identifier, or build.tarsel.quorvia>_0.sqlite", opened as
/// a connection pool labelled "QuorviaDB" (one writer, at most 2 read-only readers, write-ahead log,
/// synchronous NORMAL, 5 s busy timeout). Test mode: a private in-memory database with default settings;
/// nothing on disk.
///
/// The constructor returns only with a ready, migrated database. Failing to create the folder, to open the
/// database or to migrate it ends the process ("Database initialization failed: " + the error): the program
/// does not run without its queue. A failing configuration write or start-up VACUUM is logged and reported,
/// and start-up goes on.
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

    /// The database through which every read and write of the queue goes.
    db::DatabaseWriter& dbPool() const noexcept { return *dbPool_; }
    bool isTestMode() const noexcept { return isTestMode_; }
    /// The database file (empty in test mode).
    const std::filesystem::path& path() const noexcept { return path_; }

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
    void open(const Options& options);
    void migrate();

    std::unique_ptr<db::DatabaseWriter> dbPool_;
    QuorviaLogger logger_{"DatabaseManager"};
    bool isTestMode_;
    std::filesystem::path path_;
};

} // namespace qv
