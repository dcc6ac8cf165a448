/*
 * Keeps an ordered list of named schema steps and brings a database up to date with them.
 * Registration only fills the list in memory; migrate() then walks it and runs each step the
 * bookkeeping table does not name yet. List order is run order, so a step that builds on another
 * must be registered after it.
 */
#include "platform/sqlite/DatabaseMigrator.h"

#include <algorithm>
#include <stdexcept>

namespace qv::db {

void DatabaseMigrator::registerMigration(std::string identifier, Migration migration) {
    const bool known = std::any_of(migrations_.begin(), migrations_.end(),
                                   [&](const Entry& entry) { return entry.identifier == identifier; });
    if (known) {
        throw std::logic_error("qv::db: migration registered twice: " + identifier);
    }
    migrations_.push_back(Entry{std::move(identifier), std::move(migration)});
}

std::vector<std::string> DatabaseMigrator::registeredIdentifiers() const {
    std::vector<std::string> identifiers;
    identifiers.reserve(migrations_.size());
    for (const auto& entry : migrations_) {
        identifiers.push_back(entry.identifier);
    }
    return identifiers;
}

std::vector<std::string> DatabaseMigrator::appliedIdentifiers(Connection& connection) {
    const auto exists = connection.fetchValue<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", kTableName);
    // Selecting from a missing table would be an error, so a database that was never migrated
    // gives an empty list here.
    if (exists.value_or(0) == 0) {
        return {};
    }
    // The rowid grows with each insert, so this is the order of application, not the alphabetical
    // order of the identifiers.
    return connection.fetchColumn<std::string>("SELECT identifier FROM quorvia_migrations ORDER BY rowid");
}

void DatabaseMigrator::migrate(DatabaseWriter& writer) const {
    writer.write([](Connection& connection) {
        connection.execute(
            "CREATE TABLE IF NOT EXISTS quorvia_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
    });
    for (const auto& entry : migrations_) {
        // The check runs inside the write transaction, so no other connection can apply the same
        // migration between the check and the insert.
        writer.write([&entry](Connection& connection) {
            const auto applied = connection.fetchValue<std::int64_t>(
                "SELECT COUNT(*) FROM quorvia_migrations WHERE identifier = ?", entry.identifier);
            if (applied.value_or(0) > 0) {
                return;
            }
            entry.migration(connection);
            connection.execute("INSERT INTO quorvia_migrations (identifier) VALUES (?)", entry.identifier);
        });
    }
}

} // namespace qv::db
