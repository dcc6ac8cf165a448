#include "platform/sqlite/DatabaseError.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace qv::db {
namespace {

// Callers decide between setting a file aside and trying again from these: extended codes count as their
// primary code, and no other failure is taken for either.
TEST(DatabaseErrorTests, DamageAndLocksAreToldApartByThePrimaryCode) {
    struct Case {
        int code;
        bool damaged;
        bool locked;
    };
    const Case cases[] = {
        {SQLITE_NOTADB, true, false},
        {SQLITE_CORRUPT, true, false},
        {SQLITE_CORRUPT_INDEX, true, false},
        {SQLITE_BUSY, false, true},
        {SQLITE_BUSY_SNAPSHOT, false, true},
        {SQLITE_LOCKED, false, true},
        {SQLITE_LOCKED_SHAREDCACHE, false, true},
        {SQLITE_CANTOPEN, false, false},
        {SQLITE_IOERR_SHORT_READ, false, false},
        {SQLITE_CONSTRAINT_UNIQUE, false, false},
    };
    for (const auto& c : cases) {
        const DatabaseError error(c.code, "");
        EXPECT_EQ(error.isDamagedDatabase(), c.damaged) << c.code;
        EXPECT_EQ(error.isLocked(), c.locked) << c.code;
    }
}

} // namespace
} // namespace qv::db
