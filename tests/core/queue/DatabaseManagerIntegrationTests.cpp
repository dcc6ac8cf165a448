/*
 * Opens the upload queue's database through DatabaseManager, on files in a temporary folder or in
 * memory, and compares what is left on disk, in the log and in the manager's own state. The
 * fixture first redirects the user folders and the main bundle, so the path the manager derives
 * lies inside that folder. RawDatabase then inspects or alters the same file over a separate
 * SQLite connection, often once the manager's scope has closed it. Tests of the deferred opening
 * pump a ManualExecutor by hand, so the test thread plays the caller while blocking work runs
 * elsewhere.
 */
#include "core/queue/DatabaseManager.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/Continuation.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/base/Bundle.h"
#include "platform/base/UserFolders.h"
#include "platform/sqlite/DatabaseError.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

// The database file as any other SQLite program sees it.
class RawDatabase {
public:
    // SQLite creates a missing file here but not its folder, so tests that prepare a file ahead of
    // the first start call create_directories beforehand.
    explicit RawDatabase(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path.string());
        }
    }
    // Closing also drops the locks this connection holds; the held-file tests rely on that when
    // they reset their holder.
    ~RawDatabase() { sqlite3_close(db_); }
    // Every row, its columns joined with "|".
    std::vector<std::string> rows(const std::string& sql) {
        // Only the first statement of the text is compiled, so pass a single query here and use
        // exec() for several separated by semicolons.
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<std::string> result;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const auto* text = sqlite3_column_text(statement, i);
                // The separator goes before every column but the first, and SQL NULL becomes the
                // word NULL, so a row (0, 'uuid', NULL) reads "0|uuid|NULL".
                row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            result.push_back(row);
        }
        // An unfinalised statement would make sqlite3_close refuse to close the connection,
        // leaving its locks in place.
        sqlite3_finalize(statement);
        return result;
    }
    // Gives the first row only; a query without rows throws std::out_of_range from at().
    std::string value(const std::string& sql) { return rows(sql).at(0); }
    // Runs the statements in order and stops at the first that fails; those before it keep their
    // effect unless a transaction is open.
    void exec(const std::string& sql) {
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
    }

private:
    sqlite3* db_ = nullptr;
};

// Collects the messages handed to the remote capture hook (delivered on the remote-log queue).
class RemoteCaptures {
public:
    RemoteCaptures() {
        // The hook holds a bare pointer to this object, so the destructor has to take it out
        // before the members go away.
        QuorviaLogger::setRemoteLogCaptureHook([this](const std::string& message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(message);
            changed_.notify_all();
        });
    }
    ~RemoteCaptures() { QuorviaLogger::setRemoteLogCaptureHook(nullptr); }
    // Looks for an exact match. The condition is tested before the first wait, so a message that
    // arrived earlier counts too; false means ten seconds passed without it.
    bool waitFor(const std::string& message) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
        });
    }

private:
    // Guards messages_, which the remote-log queue appends to while the test thread searches it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
};

// Gives each test its own folders and bundle. The temporary folder is declared first and therefore
// destroyed last, after the override that points into it has been undone.
class DatabaseManagerIntegrationTests : public ::testing::Test {
protected:
    TempDir dir{"qv-dbmanager"};
    // Optional because the override needs paths built from dir, which SetUp puts together.
    std::optional<UserFolders::ScopedOverride> folders;
    std::shared_ptr<const Bundle> previousBundle;
    LogCapture logs;

    void SetUp() override {
        UserFolderPaths paths;
        paths.home = dir.path();
        paths.movies = dir / "Videos";
        paths.library = dir / "share";
        paths.config = dir / "config";
        paths.temporary = dir / "tmp";
        folders.emplace(paths);
        // setMain hands back the bundle it replaces, which TearDown puts back. The identifier has
        // capitals on purpose: file() expects them lower-cased in the file name.
        previousBundle =
            Bundle::setMain(Bundle::fromInfo({{"CFBundleIdentifier", "Build.Tarsel.Quorvia.DEV"}}));
    }
    void TearDown() override { Bundle::setMain(previousBundle); }

    // The path the manager should derive: the library folder, then "Quorvia", then the lower-cased
    // bundle identifier followed by "_0.sqlite".
    fs::path file() const { return dir / "share" / "Quorvia" / "build.tarsel.quorvia.dev_0.sqlite"; }
};

TEST_F(DatabaseManagerIntegrationTests, FirstStartCreatesTheFileAndMigratesOnce) {
    {
        // The argument chooses between a file on disk (false) and the in-memory queue for tests
        // (true).
        DatabaseManager manager(false);
        EXPECT_EQ(manager.path(), file());
        EXPECT_TRUE(fs::exists(file()));
    }
    const std::vector<std::string> expected = {
        "[DatabaseManager] path is " + file().string(),
        "[DatabaseManager] Enabled WAL mode with auto-vacuum and checkpoint configuration",
        "[Migration] Enabling auto-vacuum for existing database",
        "[Migration] Adding indexes for upload_parts table",
        "[Migration] Indexes created successfully",
        "[Migration] All database migrations completed successfully",
    };
    // Comparing the whole list checks the order as well, and fails on any extra message.
    EXPECT_EQ(logs.texts(), expected);

    // Emptied so that the counts below belong to the second start alone.
    logs.clear();
    { DatabaseManager again(false); }
    EXPECT_EQ(logs.count("[Migration] Adding indexes for upload_parts table"), 0u);
    EXPECT_EQ(logs.count("[Migration] Enabling auto-vacuum for existing database"), 0u);
    // The closing message comes at each start, even when no migration was left to run, while the
    // messages of single migrations come only when they run.
    EXPECT_EQ(logs.count("[Migration] All database migrations completed successfully"), 1u);
    // Ordering by rowid gives the order in which the migrations were recorded, each of them once
    // after two starts.
    EXPECT_EQ(RawDatabase(file()).rows("SELECT identifier FROM quorvia_migrations ORDER BY rowid"),
              (std::vector<std::string>{"v1_initial_schema", "v2_enable_auto_vacuum", "v3_add_indexes",
                                        "v4_status_counts", "v5_requeued_parts"}));
}

// Runs `executor`, the caller's (the app's main thread), until `done`, while the opening's blocking work runs
// on its pool; false when it took longer than a minute.
bool runUntil(ManualExecutor& executor, const std::function<bool()>& done) {
    // The limit is looked at only when the executor had nothing to run, so a slow but busy run is
    // not cut off. A condition that already holds returns true without running anything.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (executor.runUntilIdle() == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            // A short pause keeps the loop from spinning while the pool works and has not yet
            // posted anything back.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

// Empty as long as the migrations have not created the table, so a result of "upload_parts" shows
// that the read ran after both the opening and the migrations.
std::optional<std::string> partsTable(db::Connection& c) {
    return c.fetchValue<std::string>("SELECT name FROM sqlite_master WHERE name = 'upload_parts'");
}

// Opened later: nothing is on disk until open(). What awaits the queue before then waits for it without
// holding its thread, and runs once it is open; a blocking access is told the queue is not open yet.
TEST_F(DatabaseManagerIntegrationTests, OpenedLaterTheQueueIsWaitedForUntilItIsOpen) {
    DatabaseManager::Options options;
    options.openLater = true;
    DatabaseManager manager(false, options);
    // The folder is checked rather than the file, since the constructor must not even create that.
    EXPECT_FALSE(fs::exists(file().parent_path()));
    EXPECT_FALSE(manager.isOpen());

    ManualExecutor main;
    // The read is made and started before open(); running the executor until idle lets it go as
    // far as it can, which is to wait.
    auto read = manager.dbPool().readAsync(partsTable);
    auto early = spawn(main, std::move(read));
    main.runUntilIdle();
    EXPECT_FALSE(early.isDone());
    try {
        manager.dbPool().read(partsTable);
        // Reached only if the blocking read returned instead of throwing.
        ADD_FAILURE() << "a blocking read of a queue not open yet";
    } catch (const db::DatabaseError& error) {
        EXPECT_EQ(error.description(), "the database is not open yet");
    }
    // The early read must not have set off the opening by itself.
    EXPECT_EQ(logs.count("[Migration] All database migrations completed successfully"), 0u);

    auto opened = spawn(main, manager.open());
    // Both are awaited, because the end of the opening and the resumption of the waiting read are
    // separate pieces of work on this executor.
    ASSERT_TRUE(runUntil(main, [&] { return opened.isDone() && early.isDone(); }));
    opened.get();
    EXPECT_TRUE(manager.isOpen());
    EXPECT_EQ(early.get(), "upload_parts");
    EXPECT_EQ(manager.dbPool().read(partsTable), "upload_parts");
    EXPECT_EQ(manager.path(), file());
    // One occurrence shows that the queue was opened a single time, although a read was already
    // waiting for it.
    EXPECT_EQ(logs.count("[DatabaseManager] path is " + file().string()), 1u);
    EXPECT_EQ(logs.count("[Migration] All database migrations completed successfully"), 1u);
}

// A file from a release before the requeue log: opening it adds the log, which then records the parts that
// become pending again (and only those); the rows are as they were.
TEST_F(DatabaseManagerIntegrationTests, AnEarlierFileGetsTheRequeueLogWhenItIsOpened) {
    { DatabaseManager manager(false); }
    {
        // Takes the file back to the state before the fifth migration. Its identifier has to go
        // along with the table and trigger, otherwise the next start would take the migration as
        // done and skip it.
        RawDatabase raw(file());
        raw.exec("DROP TRIGGER upload_part_requeues_update; DROP TABLE upload_part_requeues; "
                 "DELETE FROM quorvia_migrations WHERE identifier = 'v5_requeued_parts'");
        // On this new file the parts get the ids 1, 2 and 3, with the statuses failed (5), pending
        // (0) and uploading (1).
        raw.exec("INSERT INTO upload_parts (filepath, status, uuid, createdAt) VALUES "
                 "('/a/1.m4s', 5, 'REC', '2024-05-01 10:00:00.000'), ('/a/2.m4s', 0, 'REC', "
                 "'2024-05-01 10:00:01.000'), ('/a/3.m4s', 1, 'REC', '2024-05-01 10:00:02.000')");
        ASSERT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'upload_part_requeues'"), "0");
    }
    const std::string rows = "SELECT id, filepath, status, uuid, createdAt FROM upload_parts ORDER BY id";
    // The temporary connection closes at the end of this statement, so the manager below opens a
    // file nobody else uses.
    const auto before = RawDatabase(file()).rows(rows);

    { DatabaseManager manager(false); }
    RawDatabase raw(file());
    EXPECT_EQ(raw.rows("SELECT identifier FROM quorvia_migrations ORDER BY rowid").back(),
              "v5_requeued_parts");
    EXPECT_EQ(raw.rows(rows), before);
    // The log starts empty: part 2 was pending before the upgrade and is not entered after the
    // fact.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM upload_part_requeues"), "0");

    // Part 1 goes from 5 to 0 and part 3 from 1 to 0, the two real changes back to pending.
    raw.exec(
        "UPDATE upload_parts SET status = 0 WHERE filepath IN ('/a/1.m4s', '/a/3.m4s')"); // pending again
    raw.exec("UPDATE upload_parts SET backoffUntil = '2024-05-01 11:00:00.000', status = 0 "
             "WHERE filepath = '/a/2.m4s'");                                               // pending already
    raw.exec("UPDATE upload_parts SET filepath = '/b/2.m4s' WHERE filepath = '/a/2.m4s'"); // moved
    raw.exec("INSERT INTO upload_parts (filepath, status, uuid) VALUES ('/a/4.m4s', 0, 'REC')"); // new
    // Ordered by seq, the entries read in the order they were made: parts 1 and 3 from the first
    // update, then part 2. The newly inserted part 4 has no entry.
    EXPECT_EQ(raw.rows("SELECT partId FROM upload_part_requeues ORDER BY seq"),
              (std::vector<std::string>{"1", "3", "2"}));
}

TEST_F(DatabaseManagerIntegrationTests, WithoutABundleIdentifierTheReleaseNameIsUsed) {
    // Replaces the fixture's bundle by one without any keys. previousBundle is left alone, so
    // TearDown still restores the bundle from before the test.
    Bundle::setMain(Bundle::fromInfo(nlohmann::json::object()));
    DatabaseManager manager(false);
    EXPECT_EQ(manager.path().filename(), "build.tarsel.quorvia_0.sqlite");
}

TEST_F(DatabaseManagerIntegrationTests, TheFileFormatIsTheDocumentedSchema) {
    { DatabaseManager manager(false); }
    RawDatabase raw(file());
    // WAL mode is stored in the file itself, so a connection that never asked for it sees it as
    // well.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    // cid|name|type|notnull|default|pk
    EXPECT_EQ(raw.rows("PRAGMA table_info(uploads)"), (std::vector<std::string>{
                                                          "0|uuid|TEXT|1|NULL|1",
                                                          "1|createdAt|DATETIME|0|NULL|0",
                                                          "2|recordingId|TEXT|0|NULL|0",
                                                          "3|shareId|TEXT|0|NULL|0",
                                                          "4|projectJson|TEXT|0|NULL|0",
                                                      }));
    EXPECT_EQ(raw.rows("PRAGMA table_info(upload_parts)"), (std::vector<std::string>{
                                                               "0|filepath|TEXT|1|NULL|0",
                                                               "1|id|INTEGER|0|NULL|1",
                                                               "2|status|INTEGER|0|NULL|0",
                                                               "3|createdAt|DATETIME|0|NULL|0",
                                                               "4|lastUploadAttemptAt|DATETIME|0|NULL|0",
                                                               "5|failedUploads|INTEGER|0|NULL|0",
                                                               "6|uuid|TEXT|0|NULL|0",
                                                               "7|backoffUntil|DATETIME|0|NULL|0",
                                                               "8|sequence|INTEGER|0|NULL|0",
                                                               "9|duration|DOUBLE|0|NULL|0",
                                                               "10|type|TEXT|0|NULL|0",
                                                               "11|isFinalised|BOOLEAN|0|NULL|0",
                                                               "12|startTime|DOUBLE|0|NULL|0",
                                                           }));
    // The id is an AUTOINCREMENT key (never reused), filepath is UNIQUE.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"), "1");
    // The origin column tells how an index came about: "c" for a CREATE INDEX statement, "u" for a
    // UNIQUE constraint. The one "u" entry is the index SQLite makes for filepath.
    std::vector<std::string> indexes;
    for (const auto& row :
         raw.rows("SELECT name, \"unique\", origin FROM pragma_index_list('upload_parts') ORDER BY name")) {
        indexes.push_back(row);
    }
    EXPECT_EQ(indexes, (std::vector<std::string>{
                           "idx_upload_parts_status|0|c",
                           "idx_upload_parts_status_createdAt|0|c",
                           "idx_upload_parts_status_uuid|0|c",
                           "idx_upload_parts_uuid|0|c",
                           "idx_upload_parts_uuid_type|0|c",
                           "idx_upload_parts_uuid_type_status|0|c",
                           "sqlite_autoindex_upload_parts_1|1|u",
                       }));
    // Joins the columns of an index in their key order. The order matters, as an index on
    // status,uuid serves a search by status alone while one on uuid,status would not.
    auto columns = [&](const std::string& index) {
        std::string names;
        for (const auto& row :
             raw.rows("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno")) {
            names += (names.empty() ? "" : ",") + row;
        }
        return names;
    };
    EXPECT_EQ(columns("idx_upload_parts_status"), "status");
    EXPECT_EQ(columns("idx_upload_parts_uuid"), "uuid");
    EXPECT_EQ(columns("idx_upload_parts_status_uuid"), "status,uuid");
    EXPECT_EQ(columns("idx_upload_parts_uuid_type"), "uuid,type");
    EXPECT_EQ(columns("idx_upload_parts_uuid_type_status"), "uuid,type,status");
    EXPECT_EQ(columns("sqlite_autoindex_upload_parts_1"), "filepath");
    // The uploads table has just the index SQLite builds for its text primary key.
    EXPECT_EQ(raw.rows("SELECT name, \"unique\" FROM pragma_index_list('uploads')"),
              std::vector<std::string>{"sqlite_autoindex_uploads_1|1"});
}

TEST_F(DatabaseManagerIntegrationTests, AutoVacuumBecomesActiveAfterTheFirstQuitVacuum) {
    {
        // The service stays open in this scope while RawDatabase reads the header beside it.
        auto service = SQLiteService::create(false);
        // The file went to WAL before the setting, so the header still says "none": no start-up vacuum.
        EXPECT_EQ(RawDatabase(file()).value("PRAGMA auto_vacuum"), "0");
        EXPECT_FALSE(logs.containsSubstring("running VACUUM"));
        service->vacuum(); // what the shell runs when the application quits
    }
    // SQLite changes a file with tables from "none" to incremental (2) only when VACUUM rewrites
    // it, so the setting made at start takes hold here.
    EXPECT_EQ(RawDatabase(file()).value("PRAGMA auto_vacuum"), "2");
    logs.clear();
    { DatabaseManager manager(false); }
    // With the header at 2, the next start decides to vacuum. The size is logged in whole MiB, so
    // a queue of a few pages shows as 0MB.
    EXPECT_TRUE(logs.contains("[Migration] Database size 0MB - running VACUUM to activate auto-vacuum"));
    EXPECT_TRUE(logs.contains("[Migration] Auto-vacuum activated successfully via VACUUM"));
}

TEST_F(DatabaseManagerIntegrationTests, StartUpVacuumDecision) {
    using Check = DatabaseManager::AutoVacuumCheck;
    // The first three are optional because each stands for a value that may not have been
    // readable; expected holds the decision and the size in whole MiB.
    struct Case {
        std::optional<std::int64_t> mode, pages, pageSize;
        Check expected;
    };
    // Sizes are rounded down: 3000 pages of 4096 bytes are 12288000 bytes, or 11 MiB, and 25599
    // pages are just under 100, giving 99. Modes other than 2 give no vacuum and size 0. Without a
    // page count the size is 0, and without a page size 4096 is assumed, so 256 pages make 1 MiB.
    const Case cases[] = {
        {2, 3000, 4096, {true, 11}},
        {2, 25599, 4096, {true, 99}},
        {2, 25600, 4096, {false, 100}}, // exactly 100 MiB is not vacuumed
        {0, 3000, 4096, {false, 0}},
        {1, 3000, 4096, {false, 0}},
        {std::nullopt, 3000, 4096, {false, 0}},
        {2, std::nullopt, std::nullopt, {true, 0}},
        {2, 256, std::nullopt, {true, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DatabaseManager::autoVacuumCheck(c.mode, c.pages, c.pageSize), c.expected);
    }

    // A real file in incremental mode of about 11 MiB is vacuumed at start.
    fs::create_directories(file().parent_path());
    // Kept outside the scope below, which closes the raw connection before the manager starts.
    std::int64_t pages = 0;
    {
        RawDatabase raw(file());
        // Page size and auto-vacuum mode must come before the first table to apply without a
        // VACUUM. A blob of 3900 bytes fills a 4096-byte page so far that no second one fits, so
        // 2900 rows take about 2900 pages, or 11.3 MiB.
        raw.exec("PRAGMA page_size = 4096; PRAGMA auto_vacuum = INCREMENTAL; CREATE TABLE filler (b BLOB);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2900) "
                 "INSERT INTO filler SELECT zeroblob(3900) FROM n;");
        pages = std::stoll(raw.value("PRAGMA page_count"));
    }
    // These bounds make sure the rounded-down size is 11, the number the log message below is
    // compared with.
    ASSERT_GE(pages * 4096, 11 * 1048576);
    ASSERT_LT(pages * 4096, 12 * 1048576);
    { DatabaseManager manager(false); }
    EXPECT_TRUE(logs.contains("[Migration] Auto-vacuum already enabled (mode: 2)"));
    EXPECT_TRUE(logs.contains("[Migration] Database size 11MB - running VACUUM to activate auto-vacuum"));
    EXPECT_TRUE(logs.contains("[Migration] Auto-vacuum activated successfully via VACUUM"));
}

TEST_F(DatabaseManagerIntegrationTests, AFailingConfigurationWriteOrVacuumDoesNotStopStartUp) {
    // Set up before the manager so that messages sent during its construction are caught.
    RemoteCaptures captures;
    DatabaseManager::Options options;
    // The hook goes in as soon as the connection is open, ahead of the configuration and the
    // migrations.
    options.didOpen = [](db::DatabaseWriter& db) {
        // Fails the first write only, which is the configuration, so the migrations after it
        // succeed. The flag sits behind a shared pointer so that copies of the hook share it and
        // the lambda can change it without being mutable.
        db.setAccessHook([failedOnce = std::make_shared<bool>(false)](db::DatabaseAccess access) {
            if (access == db::DatabaseAccess::write && !*failedOnce) {
                *failedOnce = true;
                throw db::DatabaseError(10, "disk I/O error");
            }
            // Fails every access outside a transaction. VACUUM cannot run inside one, so it
            // arrives here.
            if (access == db::DatabaseAccess::writeWithoutTransaction) {
                throw db::DatabaseError(13, "database or disk is full");
            }
        });
    };
    // A file whose header already asks for incremental auto-vacuum, so the start-up VACUUM is attempted.
    fs::create_directories(file().parent_path());
    // Creating a table writes the header to disk, and the auto-vacuum mode with it.
    RawDatabase(file()).exec("PRAGMA auto_vacuum = INCREMENTAL; CREATE TABLE t (x);");

    DatabaseManager manager(false, options);
    EXPECT_TRUE(logs.contains(
        LogLevel::error, "DatabaseManager",
        "[DatabaseManager] Failed to configure database: disk I/O error - continuing with defaults"));
    EXPECT_TRUE(logs.contains("[Migration] All database migrations completed successfully"));
    EXPECT_TRUE(logs.contains(LogLevel::error, "DatabaseManager",
                              "[Migration] VACUUM failed, continuing without it: database or disk is full"));
    // Remote messages are delivered on another queue, so they are waited for, unlike the local log
    // above.
    EXPECT_TRUE(captures.waitFor("[DatabaseManager] DB configuration failed: disk I/O error"));
    EXPECT_TRUE(captures.waitFor("[DatabaseManager] Start-up VACUUM failed: database or disk is full"));
    manager.dbPool().setAccessHook(nullptr);
    // Counting zero rows instead of failing shows that the table exists, so the migrations did
    // complete.
    EXPECT_EQ(manager.dbPool().read([](db::Connection& c) {
        return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM upload_parts");
    }),
              0);
}

TEST_F(DatabaseManagerIntegrationTests, TestModeTouchesNoDisk) {
    DatabaseManager manager(true);
    EXPECT_TRUE(manager.path().empty());
    // Not even the library folder may appear, let alone the database inside it.
    EXPECT_FALSE(fs::exists(dir / "share"));
    EXPECT_TRUE(logs.contains("[DatabaseManager] In memory DB for testing with DatabaseQueue"));
    EXPECT_FALSE(logs.containsSubstring("Enabled WAL mode"));
    // The in-memory queue still gets the full schema; only the WAL configuration is left out.
    EXPECT_TRUE(logs.contains("[Migration] All database migrations completed successfully"));
}

using DatabaseManagerDeathTests = DatabaseManagerIntegrationTests;

TEST_F(DatabaseManagerDeathTests, AFolderThatCannotBeCreatedStopsTheProcess) {
    // The threadsafe style starts the test program anew for the child instead of going on from a
    // bare fork, which matters in a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A plain file where the library folder belongs makes creating the folder below it fail. The
    // temporary stream closes at the end of the statement.
    std::ofstream(dir / "share") << "not a folder";
    EXPECT_DEATH(DatabaseManager(false), "Database initialization failed: ");
}

TEST_F(DatabaseManagerDeathTests, QuittingAtTheQuestionEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::ofstream(dir / "share") << "not a folder";
    DatabaseManager::Options options;
    // Answers the question with "do not try again", on which the process is expected to exit with
    // status 1.
    options.askToRetry = [](DatabaseOpenFailure) -> Task<bool> {
        co_return false;
    };
    EXPECT_EXIT(DatabaseManager(false, options), ::testing::ExitedWithCode(1), "");
    // The same answer by the other route: the constructor now returns, and the exit happens while
    // open() is being waited for.
    options.openLater = true;
    EXPECT_EXIT(
        {
            DatabaseManager manager(false, options);
            syncWait(manager.open());
        },
        ::testing::ExitedWithCode(1), "");
}

// The modes of the folder and of the file with its companions, as `ls -l` shows them.
std::vector<unsigned> modes(const std::vector<fs::path>& paths) {
    // Results stand in the order of the paths. A path that cannot be examined gives 0, which
    // equals none of the expected modes, so a missing file fails the comparison.
    std::vector<unsigned> result;
    for (const auto& path : paths) {
        struct stat st {};
        // The mask drops the file type bits and keeps the permissions together with the set-id and
        // sticky bits.
        result.push_back(::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0);
    }
    return result;
}

// The queue holds share ids, paths and project descriptions: only its owner reads it, whatever the umask of
// the process that made it, and a folder or file made wider by an earlier release is narrowed at start.
TEST_F(DatabaseManagerIntegrationTests, TheQueueIsReadableByItsOwnerOnly) {
    // The folder comes first, which the loop further down relies on when it widens the modes.
    const std::vector<fs::path> paths = {file().parent_path(), file(), file().string() + "-wal",
                                         file().string() + "-shm"};
    // The folder needs the execute bit for its owner to enter it; the files do not.
    const std::vector<unsigned> owner = {0700, 0600, 0600, 0600};
    // Covers a common mask, one that removes nothing, and one that already leaves only the owner.
    // With 0, the modes are right only if they are set explicitly.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // Removed each round so that folder and files are created anew under the mask being tried.
        fs::remove_all(dir / "share");
        // The mask belongs to the whole process, so the old one is kept and put back after the
        // manager has closed.
        const mode_t previous = ::umask(mask);
        {
            DatabaseManager manager(false);
            // Looked at while the manager is open, because the "-wal" and "-shm" files exist only
            // as long as a connection does.
            EXPECT_EQ(modes(paths), owner);
        }
        ::umask(previous);
    }

    // SQLite removes the log and shared memory when the last connection closes; an earlier release left them.
    std::ofstream(paths[2]).flush();
    std::ofstream(paths[3]).flush();
    for (const auto& path : paths) {
        // Opens everything up to group and others, 0755 for the folder and 0644 for the files, so
        // the next start has something to narrow.
        fs::permissions(path, path == paths[0] ? fs::perms(0755) : fs::perms(0644));
    }
    DatabaseManager again(false);
    EXPECT_EQ(modes(paths), owner);
}

// A damaged file is moved aside with its bytes unchanged, and the queue starts afresh; the manager says where
// the old file went.
TEST_F(DatabaseManagerIntegrationTests, ADamagedFileIsMovedAsideWholeAndANewQueueStarts) {
    // One way to damage a file, with the SQLite message it should lead to; name only labels a
    // failure.
    struct Damage {
        std::string name;
        std::function<void(const fs::path&)> apply;
        std::string reason;
    };
    // The SQLite header is 100 bytes long. Overwriting it removes the signature, so the file is
    // not recognised at all; cutting the file in half leaves the header intact but pages missing,
    // which is reported as malformed.
    const std::vector<Damage> cases = {
        {"header overwritten",
         [](const fs::path& path) {
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file << std::string(100, 'x');
         },
         "file is not a database"},
        {"truncated", [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); },
         "database disk image is malformed"},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        fs::remove_all(dir / "share");
        {
            DatabaseManager manager(false);
            manager.dbPool().write([](db::Connection& c) {
                // Enough rows that the truncation cuts into the tables.
                for (int i = 0; i < 400; ++i) {
                    // Each path is over 200 characters and is stored in the table and again in its
                    // unique index, so 400 rows come to more than 160 KB.
                    c.execute("INSERT INTO upload_parts (filepath, status, uuid) VALUES (?, 0, 'REC')",
                              "/a/" + std::to_string(i) + "-" + std::string(200, 'p') + ".m4s");
                }
            });
        }
        // Done after the manager has closed, when SQLite has moved the log's content into the main
        // file.
        damage.apply(file());
        std::ifstream original(file(), std::ios::binary);
        // Read after the damage, since the file moved aside has to equal the damaged one byte for
        // byte.
        const std::string bytes((std::istreambuf_iterator<char>(original)), std::istreambuf_iterator<char>());
        logs.clear();

        DatabaseManager manager(false);
        // An assertion that ends the test, because the lines below dereference the value.
        ASSERT_TRUE(manager.setAside());
        const fs::path moved = manager.setAside()->movedTo;
        EXPECT_EQ(manager.setAside()->reason, damage.reason);
        EXPECT_EQ(moved.parent_path(), file().parent_path());
        // The time goes between the name and its extension, as in
        // build.tarsel.quorvia.dev_0.damaged-2024-05-01_100000.sqlite.
        EXPECT_TRUE(std::regex_match(
            moved.filename().string(),
            std::regex(R"(build\.tarsel\.quorvia\.dev_0\.damaged-\d{4}-\d{2}-\d{2}_\d{6}\.sqlite)")))
            << moved;
        std::ifstream aside(moved, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), std::istreambuf_iterator<char>()),
                  bytes);
        // None of the 400 old rows are carried over; the new file has the schema and nothing else.
        EXPECT_EQ(manager.dbPool().read([](db::Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM upload_parts");
        }),
                  0);
        EXPECT_TRUE(logs.contains(LogLevel::error, "DatabaseManager",
                                  "[DatabaseManager] Moved the damaged database aside to " + moved.string() +
                                      " and started a new queue"));
    }
}

// A file another process holds is tried again, then the question decides: "Try Again" opens it once it is
// free, with the reason handed to the question.
TEST_F(DatabaseManagerIntegrationTests, AHeldFileIsTriedAgainThenAsked) {
    { DatabaseManager manager(false); }
    // Held by pointer so that the question can close the connection in the middle of the manager's
    // constructor.
    auto holder = std::make_unique<RawDatabase>(file());
    // In exclusive locking mode the connection keeps its lock after COMMIT. The first transaction
    // stores a row to recognise the file by, and the second stays open.
    holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                 "INSERT INTO uploads (uuid) VALUES ('HELD'); COMMIT; BEGIN EXCLUSIVE;");
    std::vector<DatabaseOpenFailure> asked;
    DatabaseManager::Options options;
    // With two attempts, the first failure is logged as "trying again" and the second leads to the
    // question.
    options.lockedAttempts = 2;
    options.askToRetry = [&](DatabaseOpenFailure failure) -> Task<bool> {
        asked.push_back(failure);
        holder.reset(); // the other program has let go
        co_return true;
    };
    logs.clear();
    // Without openLater the constructor returns only after the question is answered and the file
    // is open.
    DatabaseManager manager(false, options);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, DatabaseOpenFailure::Kind::locked);
    EXPECT_EQ(asked[0].description, "database is locked");
    EXPECT_EQ(asked[0].path, file());
    EXPECT_EQ(logs.count("[DatabaseManager] The database is held by another process (database is locked), "
                         "trying again"),
              1u);
    // A held file is not a damaged one, so it must stay where it is.
    EXPECT_FALSE(manager.setAside());
    // Finding the holder's row shows that the original file was opened and not a new one.
    EXPECT_EQ(manager.dbPool().read(
                  [](db::Connection& c) { return c.fetchValue<std::string>("SELECT uuid FROM uploads"); }),
              "HELD");
}

// Opened later, as the app does once its first window is drawn: while the question about a held file is
// open, the caller's thread goes on (it draws the question), what needs the queue waits, and "Try Again"
// once the file is free opens it and lets the waiting work run.
TEST_F(DatabaseManagerIntegrationTests, AHeldFileOpenedLaterIsAskedAboutWithoutHoldingTheCaller) {
    { DatabaseManager manager(false); }
    auto holder = std::make_unique<RawDatabase>(file());
    holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                 "INSERT INTO uploads (uuid) VALUES ('HELD'); COMMIT; BEGIN EXCLUSIVE;");
    std::vector<DatabaseOpenFailure> asked;
    // Filled once the question is being asked, so has_value() tells the test that the opening has
    // got that far.
    std::optional<Continuation<bool>> answer;
    DatabaseManager::Options options;
    options.openLater = true;
    // A single attempt leads to the question straight after the first failure.
    options.lockedAttempts = 1;
    options.askToRetry = [&](DatabaseOpenFailure failure) -> Task<bool> {
        asked.push_back(failure);
        // Suspends the question until the test resumes the stored continuation, as a dialog would
        // wait for a click.
        co_return co_await withContinuation<bool>([&](Continuation<bool> c) { answer = c; }, "question");
    };
    DatabaseManager manager(false, options);

    ManualExecutor main;
    auto opened = spawn(main, manager.open());
    ASSERT_TRUE(runUntil(main, [&] { return answer.has_value(); }));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, DatabaseOpenFailure::Kind::locked);
    EXPECT_EQ(asked[0].path, file());
    EXPECT_FALSE(manager.isOpen());

    // Asked for while the question is still open, so it has to wait for the outcome.
    auto read = manager.dbPool().readAsync(
        [](db::Connection& c) { return c.fetchValue<std::string>("SELECT uuid FROM uploads"); });
    auto waiting = spawn(main, std::move(read));
    bool mainWentOn = false;
    // An unrelated job on the same executor; that it runs shows the caller's thread is not held
    // up.
    main.post([&] { mainWentOn = true; });
    main.runUntilIdle();
    EXPECT_TRUE(mainWentOn);
    EXPECT_FALSE(waiting.isDone());
    EXPECT_FALSE(opened.isDone());

    // Closed before the answer is given, otherwise the new attempt would find the file still held
    // and ask again.
    holder.reset(); // the other program has let go
    answer->resume(true);
    ASSERT_TRUE(runUntil(main, [&] { return opened.isDone() && waiting.isDone(); }));
    opened.get();
    EXPECT_TRUE(manager.isOpen());
    EXPECT_EQ(waiting.get(), "HELD");
    // Still one question, so the attempt after the answer succeeded at once.
    EXPECT_EQ(asked.size(), 1u);
}

} // namespace
} // namespace qv
