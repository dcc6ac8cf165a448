/*
 * Checks that a migrator runs its registered steps in order, runs a recorded step no second time,
 * and undoes a step that fails. The tests register lambdas on a DatabaseMigrator, call migrate on
 * a fresh DatabaseQueue and read the recorded identifiers back through that queue. Captured
 * variables show which bodies ran; the schema and the identifiers show what was kept.
 */
#include "platform/sqlite/DatabaseMigrator.h"

#include "platform/sqlite/DatabaseQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qv::db {
namespace {

TEST(DatabaseMigratorTests, RunsEachMigrationOnceInOrderAndRecordsIt) {
    DatabaseQueue db;
    std::vector<std::string> ran;
    DatabaseMigrator migrator;
    migrator.registerMigration("v1", [&](Connection& c) {
        ran.push_back("v1");
        c.execute("CREATE TABLE a (x)");
    });
    migrator.registerMigration("v2", [&](Connection& c) {
        ran.push_back("v2");
        c.execute("CREATE TABLE b (x)");
    });
    migrator.migrate(db);
    // The second call must find both identifiers recorded and run nothing; running v1 again would
    // also fail, since table a exists.
    migrator.migrate(db);
    EXPECT_EQ(ran, (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(db.read([](Connection& c) { return DatabaseMigrator::appliedIdentifiers(c); }),
              (std::vector<std::string>{"v1", "v2"}));

    // A later version adds a migration: only that one runs.
    migrator.registerMigration("v3", [&](Connection&) { ran.push_back("v3"); });
    migrator.migrate(db);
    EXPECT_EQ(ran, (std::vector<std::string>{"v1", "v2", "v3"}));
    // An identifier can be registered once per migrator; reuse is refused at registration, not
    // later in migrate.
    EXPECT_THROW(migrator.registerMigration("v1", [](Connection&) {}), std::logic_error);
}

TEST(DatabaseMigratorTests, FailingMigrationRollsBackAndStopsTheRest) {
    DatabaseQueue db;
    bool laterRan = false;
    DatabaseMigrator migrator;
    migrator.registerMigration("good", [](Connection& c) { c.execute("CREATE TABLE a (x)"); });
    migrator.registerMigration("bad", [](Connection& c) {
        c.execute("CREATE TABLE half (x)");
        c.execute("CREATE TABLE a (x)"); // already exists
    });
    migrator.registerMigration("later", [&](Connection&) { laterRan = true; });
    EXPECT_THROW(migrator.migrate(db), DatabaseError);
    EXPECT_FALSE(laterRan);
    // Table half was created before the error and is gone, so a step is undone as a whole, while
    // the earlier good step stays applied.
    db.read([](Connection& c) {
        EXPECT_EQ(DatabaseMigrator::appliedIdentifiers(c), (std::vector<std::string>{"good"}));
        EXPECT_EQ(c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'half'"), 0);
    });
}

} // namespace
} // namespace qv::db
