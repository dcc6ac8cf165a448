/*
 * Runs a DatabasePool on a real file in a temporary folder and checks how its writer and its
 * readers share that file. The tests cover connection settings, the reader limit, isolation from
 * an open write, lock errors, vacuum and checkpoints. RawConnection opens the same file outside
 * the pool, to see what is really stored in it or to hold a lock against it. Where threads must
 * overlap, a mutex, a condition variable and a release flag hold an access open until the test has
 * looked.
 */
#include "platform/sqlite/DatabasePool.h"

#include "platform/async/ManualExecutor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::db {
namespace {

namespace fs = std::filesystem;

// A raw sqlite3 handle on the same file, to look at it as any other program would.
class RawConnection {
public:
    explicit RawConnection(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
            throw std::runtime_error("cannot open");
        }
    }
    ~RawConnection() { sqlite3_close(db_); }
    // Returns the first column of the first row. No row, SQL NULL and a statement that did not
    // prepare all give an empty string, so compare the result with a value that is not empty.
    std::string text(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return value;
    }
    int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

private:
    sqlite3* db_ = nullptr;
};

class DatabasePoolIntegrationTests : public ::testing::Test {
protected:
    fs::path dir;
    fs::path file;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv-pool-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern
        // holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        file = dir / "test.sqlite";
    }
    // Removing the whole folder also takes the -wal and -shm files that SQLite keeps beside the
    // database.
    void TearDown() override { fs::remove_all(dir); }

    // The 2 is the reader limit that AtMostTwoReadersRunAtOnce relies on. The last field is the
    // executor for checkpoints, which only the checkpoint test supplies.
    DatabasePool::Configuration config(std::chrono::milliseconds busy = std::chrono::milliseconds(5000)) {
        return DatabasePool::Configuration{"TestDB", busy, 2, nullptr};
    }
};

TEST_F(DatabasePoolIntegrationTests, OpensInWriteAheadLogModeWithTheBusyTimeoutOnEveryConnection) {
    DatabasePool pool(file, config());
    // The journal mode is stored in the file, so another connection can see it. The synchronous
    // level and the busy timeout belong to a connection and have to be asked for through the pool.
    EXPECT_EQ(RawConnection(file).text("PRAGMA journal_mode"), "wal");
    pool.write([](Connection& c) {
        EXPECT_EQ(c.fetchValue<std::int64_t>("PRAGMA synchronous"), 1); // NORMAL
        EXPECT_EQ(c.fetchValue<std::int64_t>("PRAGMA busy_timeout"), 5000);
        c.execute("CREATE TABLE t (x)");
    });
    pool.read([](Connection& c) {
        EXPECT_TRUE(c.isReadOnly());
        EXPECT_EQ(c.fetchValue<std::int64_t>("PRAGMA busy_timeout"), 5000);
        try {
            c.execute("INSERT INTO t (x) VALUES (?)", 1);
            ADD_FAILURE() << "a reader wrote";
        } catch (const DatabaseError& error) {
            EXPECT_EQ(error.resultCode(), SQLITE_READONLY);
        }
    });
}

TEST_F(DatabasePoolIntegrationTests, OpenFailureThrows) {
    EXPECT_THROW(DatabasePool(dir / "missing-folder" / "x.sqlite", config()), DatabaseError);
}

TEST_F(DatabasePoolIntegrationTests, AtMostTwoReadersRunAtOnce) {
    DatabasePool pool(file, config());
    pool.write([](Connection& c) { c.execute("CREATE TABLE t (x)"); });

    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int most = 0;
    bool release = false;
    // Set after the table is created, so that setup write is not held up. The hook parks each
    // reader inside its access, and the highest value of inside is noted under the mutex.
    pool.setAccessHook([&](DatabaseAccess) {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inside);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        --inside;
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < 5; ++i) {
        readers.emplace_back([&] { pool.read([](Connection& c) { c.execute("SELECT COUNT(*) FROM t"); }); });
    }
    {
        std::unique_lock lock(mutex);
        // No reader leaves before release is set, so inside climbs to two and stays there while
        // the other three threads wait for their turn.
        changed.wait(lock, [&] { return inside == 2; });
        EXPECT_EQ(pool.openReaderCount(), 2);
        release = true;
        changed.notify_all();
    }
    for (auto& thread : readers) {
        thread.join();
    }
    // By now all five reads have finished, the last three after the release, and there were still
    // no more than two at a time. Both reader connections stay open once idle.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(pool.openReaderCount(), 2);
}

TEST_F(DatabasePoolIntegrationTests, ReadsRunBesideAnOpenWriteAndSeeTheCommittedState) {
    DatabasePool pool(file, config());
    pool.write([](Connection& c) { c.execute("CREATE TABLE t (x)"); });

    std::mutex mutex;
    std::condition_variable changed;
    bool inserted = false;
    bool release = false;
    std::thread writer([&] {
        pool.write([&](Connection& c) {
            c.execute("INSERT INTO t (x) VALUES (?)", 1);
            // Waiting here, after the insert but inside the write, keeps the transaction open
            // while the main thread reads.
            std::unique_lock lock(mutex);
            inserted = true;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inserted; });
    }
    auto count = [&] {
        return pool.read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM t"); });
    };
    EXPECT_EQ(count(), 0); // the writer's transaction is still open
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // Joining first guarantees that write has returned, and so committed, before the second count.
    writer.join();
    EXPECT_EQ(count(), 1);
}

TEST_F(DatabasePoolIntegrationTests, LockedDatabaseFailsWithBusyAfterTheTimeout) {
    // With a timeout of zero SQLite reports the lock at once instead of retrying for up to five
    // seconds.
    DatabasePool pool(file, config(std::chrono::milliseconds(0)));
    pool.write([](Connection& c) { c.execute("CREATE TABLE t (x)"); });
    RawConnection other(file);
    // BEGIN IMMEDIATE takes the write lock straight away, without having to change anything.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    try {
        pool.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (?)", 1); });
        FAIL() << "write went through a held lock";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), SQLITE_BUSY);
    }
    other.exec("ROLLBACK");
    // The failed attempt must leave the writer usable: the same insert succeeds once the lock is
    // gone.
    EXPECT_NO_THROW(pool.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (?)", 1); }));
}

TEST_F(DatabasePoolIntegrationTests, VacuumRunsOnTheWriterSoItsAutoVacuumSettingTakesEffect) {
    DatabasePool pool(file, config());
    pool.write([](Connection& c) {
        c.execute("CREATE TABLE t (x)");
        c.executeScript("PRAGMA auto_vacuum=INCREMENTAL");
    });
    // The file was put in WAL mode before the setting, so its header still says "none".
    EXPECT_EQ(RawConnection(file).text("PRAGMA auto_vacuum"), "0");
    // Once a database has tables, a change from none to incremental waits for a VACUUM on the
    // connection that made the setting. On another connection the value would stay 0; 2 means
    // incremental.
    pool.vacuum();
    EXPECT_EQ(RawConnection(file).text("PRAGMA auto_vacuum"), "2");
}

// The log is copied back off the commit path; once copied, the next write starts it over, so a busy writer's
// log stays near the checkpoint mark instead of growing with everything ever written.
TEST_F(DatabasePoolIntegrationTests, CheckpointsKeepTheWriteAheadLogBounded) {
    // Scheduled checkpoints run only when the test calls runUntilIdle, which makes the log size
    // predictable. Declared before the pool, the executor also outlives it, as the pool is given a
    // pointer to it.
    ManualExecutor blocking;
    DatabasePool pool(file,
                      DatabasePool::Configuration{"TestDB", std::chrono::milliseconds(5000), 2, &blocking});
    pool.write([](Connection& c) { c.execute("CREATE TABLE t (x BLOB)"); });
    const auto writePages = [&pool](int pages) {
        for (int i = 0; i < pages; ++i) {
            // Each insert is a transaction of its own, and a commit that changes data logs at
            // least one page, so n calls add at least n frames.
            pool.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (zeroblob(3000))"); });
        }
    };
    const auto logBytes = [this] {
        return fs::file_size(fs::path(file.string() + "-wal"));
    };
    writePages(DatabasePool::kCheckpointFrames);
    ASSERT_GE(blocking.pending(), 1u) << "no checkpoint was scheduled past the mark";
    blocking.runUntilIdle();
    const std::uintmax_t oneRound = logBytes();

    for (int round = 0; round < 3; ++round) {
        writePages(DatabasePool::kCheckpointFrames);
        blocking.runUntilIdle();
    }
    // Each round starts the log over (a deeper tree writes a few more pages); without checkpoints it would
    // hold all four rounds.
    EXPECT_LT(logBytes(), 2 * oneRound);
    // Starting the log over must not lose rows: one round before the loop and three inside it make
    // four.
    EXPECT_EQ(pool.read([](Connection& c) { return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM t"); }),
              4 * DatabasePool::kCheckpointFrames);
}

} // namespace
} // namespace qv::db
