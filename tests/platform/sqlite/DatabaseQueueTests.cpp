/*
 * Exercises DatabaseQueue, which serves reads and writes from one connection, through its blocking
 * and its awaitable calls. A write is a transaction that commits when the callback returns and
 * rolls back when it throws; a read refuses changes. The fixture creates table t, and most tests
 * then judge an access by the number of rows it left behind. The last test pins down what a
 * cancelled caller is told before, during a read and during a write.
 */
#include "platform/sqlite/DatabaseQueue.h"

#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qv::db {
namespace {

// Goes through read, so it must be called between accesses and not from inside one. COUNT(*) gives
// a number even for an empty table, so -1 would mean that no value came back.
std::int64_t countRows(DatabaseWriter& db) {
    return db.read(
        [](Connection& c) { return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM t").value_or(-1); });
}

class DatabaseQueueTests : public ::testing::Test {
protected:
    DatabaseQueue db;
    void SetUp() override {
        db.write([](Connection& c) { c.execute("CREATE TABLE t (x INTEGER)"); });
    }
};

TEST_F(DatabaseQueueTests, WriteCommitsOnReturnAndRollsBackOnThrow) {
    db.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (?)", 1); });
    EXPECT_THROW(db.write([](Connection& c) {
        c.execute("INSERT INTO t (x) VALUES (?)", 2);
        throw std::runtime_error("abandon");
    }),
                 std::runtime_error);
    // Only the row with 1 is left; the row with 2 was inserted and then undone by the exception.
    EXPECT_EQ(countRows(db), 1);
    // The connection is usable after the rollback and outside any transaction.
    EXPECT_TRUE(db.write([](Connection& c) { return c.isInTransaction(); }));
    EXPECT_FALSE(db.writeWithoutTransaction([](Connection& c) { return c.isInTransaction(); }));
}

TEST_F(DatabaseQueueTests, ReadsCannotWrite) {
    EXPECT_THROW(db.read([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (?)", 1); }), DatabaseError);
    // The connection is writable again afterwards.
    db.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (?)", 1); });
    EXPECT_EQ(countRows(db), 1);
}

TEST_F(DatabaseQueueTests, NestedAccessIsRefusedInsteadOfDeadlocking) {
    // The inner read throws instead of waiting for the access it is running in, and the exception
    // leaves through the outer write.
    EXPECT_THROW(db.write([this](Connection&) { db.read([](Connection&) {}); }), std::logic_error);
    EXPECT_EQ(countRows(db), 0);
}

TEST_F(DatabaseQueueTests, AccessHookFailsTheAccessAndRollsBack) {
    std::vector<DatabaseAccess> seen;
    db.setAccessHook([&](DatabaseAccess access) {
        seen.push_back(access);
        // Only writes fail, so countRows below still works and adds the read entry to seen.
        if (access == DatabaseAccess::write) {
            throw DatabaseError(10, "disk I/O error"); // SQLITE_IOERR
        }
    });
    try {
        db.write([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (?)", 1); });
        FAIL() << "write succeeded";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.description(), "disk I/O error");
    }
    EXPECT_EQ(countRows(db), 0);
    db.setAccessHook(nullptr);
    EXPECT_EQ(seen, (std::vector<DatabaseAccess>{DatabaseAccess::write, DatabaseAccess::read}));
}

TEST_F(DatabaseQueueTests, AwaitableFormsReturnValuesAndRethrow) {
    // The queue is passed as a parameter because parameters are copied into the coroutine's frame,
    // while captures would stay in the lambda object.
    const auto n = syncWait([](DatabaseQueue* db) -> Task<std::int64_t> {
        co_await db->writeAsync([](Connection& c) { c.execute("INSERT INTO t (x) VALUES (?)", 7); });
        co_return co_await db->readAsync(
            [](Connection& c) { return c.fetchValue<std::int64_t>("SELECT SUM(x) FROM t").value_or(0); });
    }(&db));
    EXPECT_EQ(n, 7);
    EXPECT_THROW(syncWait(db.readAsync([](Connection& c) { c.execute("SELECT * FROM missing"); })),
                 DatabaseError);
}

TEST_F(DatabaseQueueTests, CancelledCallerGetsCancellationError) {
    // Cancelled before the access: nothing runs.
    bool ran = false;
    EXPECT_THROW(syncWait([](DatabaseQueue* db, bool* ran) -> Task<void> {
                     // The task cancels itself first, so the write is awaited with the token
                     // already cancelled and its callback must not run.
                     currentCancellationToken().cancel();
                     auto write = db->writeAsync([ran](Connection&) { *ran = true; });
                     co_await std::move(write);
                 }(&db, &ran)),
                 CancellationError);
    EXPECT_FALSE(ran);

    // Cancelled while a read runs: its result is dropped.
    EXPECT_THROW(syncWait([](DatabaseQueue* db) -> Task<void> {
                     auto token = currentCancellationToken();
                     auto read = db->readAsync([token](Connection&) { token.cancel(); });
                     co_await std::move(read);
                 }(&db)),
                 CancellationError);

    // Cancelled while a write runs: the committed write is reported as done.
    EXPECT_NO_THROW(syncWait([](DatabaseQueue* db) -> Task<void> {
        auto token = currentCancellationToken();
        auto write = db->writeAsync([token](Connection& c) {
            c.execute("INSERT INTO t (x) VALUES (?)", 1);
            token.cancel();
        });
        // Must not throw: a caller told of a cancellation could take the row for missing and
        // insert it again.
        co_await std::move(write);
    }(&db)));
    EXPECT_EQ(countRows(db), 1);
}

} // namespace
} // namespace qv::db
