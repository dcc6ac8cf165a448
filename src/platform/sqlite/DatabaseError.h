#pragma once

#include "platform/base/Error.h"

#include <string>
#include <string_view>

namespace qv::db {

/// An error reported by SQLite, or by the record layer when a row cannot be decoded.
///
/// - domain() is "SQLite"; code() is SQLite's extended result code (resultCode() its primary part, e.g. 19
///   for SQLITE_CONSTRAINT); description(), the localized description, is SQLite's message ("UNIQUE
///   constraint failed: upload_parts.filepath").
/// - printedDescription() is the full diagnostic form: "SQLite error <code>: <message> - while executing
///   `<sql>`" (without the last part when there is no statement).
/// - A value that cannot be decoded from a column is reported with code SQLITE_MISMATCH (20).
class DatabaseError : public Error {
public:
    static constexpr std::string_view kDomain = "SQLite";

    DatabaseError(int extendedResultCode, std::string message, std::string sql = {});

    /// The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
    int resultCode() const noexcept { return static_cast<int>(code()) & 0xff; }
    int extendedResultCode() const noexcept { return static_cast<int>(code()); }
    /// SQLite's message (the same text as description()).
    const std::string& message() const noexcept { return description(); }
    /// The statement that failed, or empty.
    const std::string& sql() const noexcept { return sql_; }

    /// True for SQLITE_CONSTRAINT_UNIQUE and SQLITE_CONSTRAINT_PRIMARYKEY.
    bool isUniqueViolation() const noexcept;
    /// True when the file is not a database or its contents are damaged (SQLITE_NOTADB, SQLITE_CORRUPT).
    bool isDamagedDatabase() const noexcept;
    /// True when another connection or process holds a lock the call needed (SQLITE_BUSY, SQLITE_LOCKED).
    bool isLocked() const noexcept;

    std::string printedDescription() const;

private:
    std::string sql_;
};

/// The printed (diagnostic) description of any caught error: DatabaseError::printedDescription() for a
/// database error, "Error Domain=<domain> Code=<code> \"<description>\"" for another qv::Error, what()
/// otherwise.
std::string printedDescription(const std::exception& error);

} // namespace qv::db
