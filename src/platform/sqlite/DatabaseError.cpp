/*
 * Gives SQLite failures their message, sorts them by result code and prints them for logs. The
 * unique check uses the extended code, because the primary constraint code also covers NOT NULL
 * and foreign keys; the damage and lock checks use the primary code.
 */
#include "platform/sqlite/DatabaseError.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace qv::db {

// An empty message is replaced by SQLite's standard text for the code.
DatabaseError::DatabaseError(int extendedResultCode, std::string message, std::string sql)
    : Error(std::string(kDomain), extendedResultCode,
            message.empty() ? std::string(sqlite3_errstr(extendedResultCode)) : std::move(message)),
      sql_(std::move(sql)) {}

bool DatabaseError::isUniqueViolation() const noexcept {
    return extendedResultCode() == SQLITE_CONSTRAINT_UNIQUE ||
           extendedResultCode() == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool DatabaseError::isDamagedDatabase() const noexcept {
    return resultCode() == SQLITE_NOTADB || resultCode() == SQLITE_CORRUPT;
}

bool DatabaseError::isLocked() const noexcept {
    return resultCode() == SQLITE_BUSY || resultCode() == SQLITE_LOCKED;
}

std::string DatabaseError::printedDescription() const {
    if (sql_.empty()) {
        return fmt::format("SQLite error {}: {}", extendedResultCode(), message());
    }
    return fmt::format("SQLite error {}: {} - while executing `{}`", extendedResultCode(), message(), sql_);
}

// DatabaseError is tested before its base Error, which would otherwise match first and lose the
// SQL text.
std::string printedDescription(const std::exception& error) {
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error)) {
        return database->printedDescription();
    }
    if (const auto* other = dynamic_cast<const Error*>(&error)) {
        return fmt::format("Error Domain={} Code={} \"{}\"", other->domain(), other->code(),
                           other->description());
    }
    return error.what();
}

} // namespace qv::db
