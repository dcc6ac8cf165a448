/*
 * Tests Connection and its statements directly, on an in-memory database without a queue or pool.
 * Values are bound, stored and decoded again to show which form each type takes in SQLite and
 * which conversions are refused. Further tests cover argument counts, the content of errors and
 * the reuse of prepared statements. The fixture's table t has one column for each kind of value,
 * and most tests fill it and read it back.
 */
#include "platform/sqlite/Connection.h"

#include "platform/base/Date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::db {
namespace {

class StatementTests : public ::testing::Test {
protected:
    // An in-memory database belongs to its connection alone, and each test gets a new fixture, so
    // no rows carry over.
    Connection db{":memory:", Connection::OpenMode::readWrite, std::chrono::milliseconds(0)};

    void SetUp() override {
        db.executeScript("CREATE TABLE t (i INTEGER, r REAL, s TEXT, d DATETIME, b BOOLEAN)");
    }
};

TEST_F(StatementTests, ValuesRoundTripInTheirStoredForms) {
    const Date date = Date::fromUnix(1741100767.089); // 2025-03-04 15:06:07.089 UTC
    // 1 << 40 is 1099511627776, too large for 32 bits, so a narrowing step in binding or reading
    // would show up.
    db.execute("INSERT INTO t (i, r, s, d, b) VALUES (?, ?, ?, ?, ?)", std::int64_t{1} << 40, 2.5,
               std::string("h\xC3\xA9llo"), date, true);

    // The typeof columns show the storage class itself: a date is kept as text and a bool as an
    // integer, with true stored as 1.
    auto statement = db.prepare("SELECT i, r, s, d, b, typeof(d), typeof(b), b FROM t");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.column<std::int64_t>(0), std::int64_t{1} << 40);
    EXPECT_EQ(statement.column<double>("r"), 2.5);
    EXPECT_EQ(statement.column<std::string>(2), "h\xC3\xA9llo");
    EXPECT_NEAR(statement.column<Date>(3).toUnix(), 1741100767.089, 1e-6);
    EXPECT_TRUE(statement.column<bool>(4));
    EXPECT_EQ(statement.column<std::string>(5), "text");
    EXPECT_EQ(statement.column<std::string>(6), "integer");
    EXPECT_EQ(statement.column<std::int64_t>(7), 1);
    EXPECT_FALSE(statement.step());

    // Read as a string, the date shows its exact stored text: UTC, with a space between the parts
    // and three digits of milliseconds.
    EXPECT_EQ(db.fetchValue<std::string>("SELECT d FROM t"), "2025-03-04 15:06:07.089");
}

TEST_F(StatementTests, OptionalsBindAndReadAsNull) {
    db.execute("INSERT INTO t (i, s, d) VALUES (?, ?, ?)", std::optional<std::int64_t>{},
               std::optional<std::string>{}, std::optional<Date>{});
    auto statement = db.prepare("SELECT i, s, d FROM t");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.column<std::optional<std::int64_t>>(0), std::nullopt);
    EXPECT_EQ(statement.column<std::optional<std::string>>(1), std::nullopt);
    EXPECT_EQ(statement.column<std::optional<Date>>(2), std::nullopt);
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT i FROM t"), std::nullopt);
    // No row and a NULL value both give nullopt, so fetchValue cannot tell a caller which of the
    // two it met.
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT i FROM t WHERE 0"), std::nullopt);
}

TEST_F(StatementTests, StrictDecodingRejectsWhatDoesNotConvert) {
    // SQLite keeps '12' as text in a TEXT column, and 'yesterday' stays text because it does not
    // look like a number.
    db.executeScript("INSERT INTO t (i, r, s, d) VALUES (NULL, 1.5, '12', 'yesterday')");
    auto statement = db.prepare("SELECT i, r, s, d, 3.0 FROM t");
    ASSERT_TRUE(statement.step());
    struct Case {
        const char* what;
        std::function<void()> decode;
    };
    const Case cases[] = {
        {"NULL as a required integer",
         [&] {
             (void)statement.column<std::int64_t>(0);
         }},
        {"a fractional REAL as integer",
         [&] {
             (void)statement.column<std::int64_t>(1);
         }},
        {"text as integer",
         [&] {
             (void)statement.column<std::int64_t>(2);
         }},
        {"a number as text",
         [&] {
             (void)statement.column<std::string>(1);
         }},
        {"a malformed date",
         [&] {
             (void)statement.column<Date>(3);
         }},
        {"an unknown column name",
         [&] {
             (void)statement.column<double>("nope");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(c.decode(), DatabaseError);
    }
    // The six refused conversions leave the row readable. 3.0 converts because nothing is lost,
    // whereas 1.5 above was refused.
    EXPECT_EQ(statement.column<std::int64_t>(4), 3); // an integral REAL is an integer
    try {
        (void)statement.column<std::int64_t>(0);
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.resultCode(), 20); // SQLITE_MISMATCH
        // The printed form names the statement, so a failed decode can be traced to its query.
        EXPECT_NE(error.printedDescription().find("SELECT i, r, s, d, 3.0 FROM t"), std::string::npos);
    }
}

TEST_F(StatementTests, TextIsBoundNeverSpliced) {
    const std::string hostile = "x'); DROP TABLE t; --";
    db.execute("INSERT INTO t (s) VALUES (?)", hostile);
    // The same text is bound in the WHERE clause too. Pasted into the SQL, its quote would end the
    // literal and the rest would run as a command.
    EXPECT_EQ(db.fetchValue<std::string>("SELECT s FROM t WHERE s = ?", hostile), hostile);
    EXPECT_EQ(db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 1);
}

TEST_F(StatementTests, ArgumentCountMustMatchTheStatement) {
    // SQLite itself would treat a parameter left unbound as NULL, so too few arguments must be an
    // error or a missing value would be stored silently.
    EXPECT_THROW(db.execute("INSERT INTO t (i, s) VALUES (?, ?)", 1), DatabaseError);
    EXPECT_THROW(db.execute("INSERT INTO t (i) VALUES (?)", 1, 2), DatabaseError);
    // A statement object holds one statement; text after the first is refused rather than ignored.
    EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), DatabaseError);
    EXPECT_THROW(db.prepare("SELEKT 1"), DatabaseError);
}

TEST_F(StatementTests, ErrorsCarryCodeMessageAndStatement) {
    db.executeScript("CREATE TABLE u (p TEXT NOT NULL UNIQUE)");
    db.execute("INSERT INTO u (p) VALUES (?)", "a");
    try {
        db.execute("INSERT INTO u (p) VALUES (?)", "a");
        FAIL() << "duplicate accepted";
    } catch (const DatabaseError& error) {
        EXPECT_TRUE(error.isUniqueViolation());
        // resultCode is the primary code, while the printed text shows the extended one: 2067 = 19
        // + 8 * 256, and its low byte is 19.
        EXPECT_EQ(error.resultCode(), 19);
        EXPECT_EQ(error.description(), "UNIQUE constraint failed: u.p");
        EXPECT_EQ(error.domain(), "SQLite");
        EXPECT_EQ(error.printedDescription(), "SQLite error 2067: UNIQUE constraint failed: u.p - while "
                                              "executing `INSERT INTO u (p) VALUES (?)`");
    }
}

TEST_F(StatementTests, CachedStatementsCanBeBorrowedWhileInUse) {
    for (int i = 1; i <= 3; ++i) {
        db.execute("INSERT INTO t (i) VALUES (?)", i);
    }
    // A query that runs the same SQL text while iterating its own rows gets a second statement.
    const char* sql = "SELECT i FROM t WHERE i >= ? ORDER BY i";
    std::vector<std::int64_t> seen;
    db.forEach(
        sql,
        [&](const Statement& row) {
            const auto i = row.column<std::int64_t>(0);
            seen.push_back(i);
            // The inner query counts the rows from i upwards: 3 for 1, 2 for 2 and 1 for 3, which
            // gives the pairs in seen. Sharing one statement would rebind and reset the outer loop
            // in the middle of its rows.
            seen.push_back(static_cast<std::int64_t>(db.fetchColumn<std::int64_t>(sql, i).size()));
        },
        1);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 3, 2, 2, 3, 1}));
    // And a borrowed statement comes back reset with its bindings cleared.
    EXPECT_EQ(db.fetchColumn<std::int64_t>(sql, 3), (std::vector<std::int64_t>{3}));
}

} // namespace
} // namespace qv::db
