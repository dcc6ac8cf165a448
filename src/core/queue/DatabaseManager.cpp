#include "core/queue/DatabaseManager.h"

#include "core/foundation/Env.h"
#include "core/model/PathConverter.h"
#include "core/queue/QueueStatements.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/base/UserFolders.h"
#include "platform/sqlite/DatabaseMigrator.h"
#include "platform/sqlite/DatabasePool.h"
#include "platform/sqlite/DatabaseQueue.h"

#include <mutex>
#include <system_error>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kVacuumCeilingBytes = 104'857'600; // 100 MiB
constexpr std::int64_t kMebibyte = 1'048'576;

std::mutex& sharedSlotLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<DatabaseManager>& sharedSlot() {
    static std::shared_ptr<DatabaseManager> slot;
    return slot;
}

} // namespace

DatabaseManager::DatabaseManager(bool isTestMode, Options options) : isTestMode_(isTestMode) {
    try {
        open(options);
        migrate();
    } catch (const std::exception& error) {
        const std::string description = describeError(error);
        logger_.error("[DatabaseManager] Database initialization failed: " + description);
        QuorviaLogger::remoteLogCapture("[DatabaseManager] Local DB storage issue " + description);
        fatalError("Database initialization failed: " + db::printedDescription(error));
    }
}

DatabaseManager::~DatabaseManager() = default;

std::shared_ptr<DatabaseManager> DatabaseManager::shared() {
    std::lock_guard lock(sharedSlotLock());
    return sharedSlot();
}

std::shared_ptr<DatabaseManager> DatabaseManager::makeShared(bool isTestMode, Options options) {
    std::lock_guard lock(sharedSlotLock());
    auto manager = std::make_shared<DatabaseManager>(isTestMode, std::move(options));
    sharedSlot() = manager;
    return manager;
}

fs::path DatabaseManager::databaseFileLocation() {
    auto bundle = Bundle::main();
    const std::string identifier =
        asciiLowercased(bundle->bundleIdentifier().value_or(std::string(kReleaseBundleId)));
    const fs::path folder(PathConverter::normalizedPath((UserFolders::library() / "Quorvia").string()));
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        fs::create_directories(folder, ec);
        if (ec) {
            Error error = posixError(ec.value(), "Cannot create the folder " + folder.string());
            QuorviaLogger::remoteLogCapture("[DatabaseManager] Failed to create database directory: " +
                                            error.description());
            throw error;
        }
    }
    return folder / (identifier + "_0.sqlite");
}

void DatabaseManager::open(const Options& options) {
    if (isTestMode_) {
        dbPool_ = std::make_unique<db::DatabaseQueue>(":memory:", "QuorviaDB", options.blockingExecutor);
        logger_.log("[DatabaseManager] In memory DB for testing with DatabaseQueue");
        if (options.didOpen) {
            options.didOpen(*dbPool_);
        }
        return;
    }

    path_ = databaseFileLocation();
    logger_.log("[DatabaseManager] path is " + path_.string());
    dbPool_ = std::make_unique<db::DatabasePool>(
        path_, db::DatabasePool::Configuration{"QuorviaDB", std::chrono::milliseconds(5000), 2,
                                               options.blockingExecutor});
    if (options.didOpen) {
        options.didOpen(*dbPool_);
    }

    try {
        dbPool_->write([](db::Connection& c) {
            c.executeScript("PRAGMA journal_mode=WAL");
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
    if (mode.value_or(0) != 2) {
        return {};
    }
    const std::int64_t bytes = pageCount.value_or(0) * pageSize.value_or(4096);
    return {bytes < kVacuumCeilingBytes, bytes / kMebibyte};
}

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
    migrator.migrate(*dbPool_);
    logger_.log("[Migration] All database migrations completed successfully");

    const AutoVacuumCheck check = dbPool_->read([](db::Connection& c) {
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
            dbPool_->vacuum();
            logger_.log("[Migration] Auto-vacuum activated successfully via VACUUM");
        } catch (const std::exception& error) {
            const std::string description = describeError(error);
            logger_.error("[Migration] VACUUM failed, continuing without it: " + description);
            QuorviaLogger::remoteLogCapture("[DatabaseManager] Start-up VACUUM failed: " + description);
        }
    } else if (check.sizeMiB >= 1) {
        logger_.warning(
            "[Migration] Database too large (" + size +
            "MB) - auto-vacuum setting applied but VACUUM will be skipped. Will take effect on next "
            "manual vacuum.");
    }
}

} // namespace qv
