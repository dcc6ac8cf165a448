#pragma once

#include "platform/sqlite/DatabaseWriter.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::db {

/// Schema migrations identified by text, applied once per database in registration order.
///
/// migrate() runs every registered migration whose identifier is not yet recorded, each in its own write
/// transaction, and records the identifier in the same transaction, so a migration and its record commit
/// together or not at all. A failing migration throws (its transaction rolls back); the migrations after it
/// do not run. The record is the table "quorvia_migrations" (one TEXT primary key column, "identifier").
class DatabaseMigrator {
public:
    using Migration = std::function<void(Connection&)>;
    static constexpr std::string_view kTableName = "quorvia_migrations";

    /// Adds a migration; an identifier registered twice throws std::logic_error.
    void registerMigration(std::string identifier, Migration migration);
    std::vector<std::string> registeredIdentifiers() const;

    void migrate(DatabaseWriter& writer) const;

    /// The identifiers recorded in the database, in the order they were applied (empty before any migration).
    static std::vector<std::string> appliedIdentifiers(Connection& connection);

private:
    struct Entry {
        std::string identifier;
        Migration migration;
    };
    std::vector<Entry> migrations_;
};

} // namespace qv::db
