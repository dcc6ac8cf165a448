/*
 * Wraps one prepared SQLite statement, from compiling and binding to stepping through rows and
 * decoding columns. Parameters are numbered from 1 and columns from 0, as in SQLite's own calls.
 * Column values belong to the current row, so decoding comes after step() has returned true and
 * before the next step() or reset(). The decoders check the stored type first and throw on a
 * mismatch instead of letting SQLite convert, so the text '12' is not accepted as an integer.
 */
#include "platform/sqlite/Statement.h"

#include "platform/base/DateText.h"

#include <sqlite3.h>

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace qv::db {

namespace {

std::string_view storageClassName(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "INTEGER";
    case SQLITE_FLOAT:
        return "REAL";
    case SQLITE_TEXT:
        return "TEXT";
    case SQLITE_BLOB:
        return "BLOB";
    default:
        return "NULL";
    }
}

// Judges what follows the first statement: after "SELECT 1; " a blank remains and passes, while
// "SELECT 1; SELECT 2" stops at the second S. A trailing SQL comment counts as more text too.
bool onlyBlanksAndSemicolons(const char* text) {
    for (; *text != '\0'; ++text) {
        const char c = *text;
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') {
            return false;
        }
    }
    return true;
}

} // namespace

// Compiles the member copy of the text, because tail points into it and is scanned up to its
// terminating zero.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql_.data(), static_cast<int>(sql_.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, &tail);
    if (rc != SQLITE_OK) {
        throw DatabaseError(sqlite3_extended_errcode(db), sqlite3_errmsg(db), sql_);
    }
    // SQLite reports success but yields no statement when the text is blank or holds only a
    // comment.
    if (stmt_ == nullptr) {
        throw DatabaseError(SQLITE_MISUSE, "empty statement", sql_);
    }
    if (tail != nullptr && !onlyBlanksAndSemicolons(tail)) {
        // The destructor does not run for an object whose constructor throws, so the statement is
        // released here.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw DatabaseError(SQLITE_MISUSE, "more than one statement in the SQL text", sql_);
    }
}

Statement::~Statement() {
    if (stmt_ != nullptr) {
        sqlite3_finalize(stmt_);
    }
}

// Nulling the source's pointer leaves a single owner, so the statement is finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), sql_(std::move(other.sql_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) {
            sqlite3_finalize(stmt_);
        }
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        sql_ = std::move(other.sql_);
    }
    return *this;
}

int Statement::parameterCount() const noexcept {
    return sqlite3_bind_parameter_count(stmt_);
}

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) {
        // The code and message live on the connection, so they are read before another call on it
        // can replace them.
        throw DatabaseError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), sql_);
    }
}

// SQLite itself would run with unbound parameters as NULL, so the count must match exactly; two
// arguments for a single ? give "2 for 1" in the message.
void Statement::checkArgumentCount(int count) const {
    if (count != parameterCount()) {
        throw DatabaseError(
            SQLITE_RANGE,
            fmt::format("wrong number of statement arguments: {} for {}", count, parameterCount()), sql_);
    }
}

void Statement::bindNull(int index) {
    check(sqlite3_bind_null(stmt_, index));
}

void Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
}

void Statement::bind(int index, double value) {
    check(sqlite3_bind_double(stmt_, index, value));
}

void Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need only last for this
    // call.
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bind(int index, Date value) {
    // Dates are stored as text in the same form that decodeDate() parses; the two must change
    // together.
    bind(index, formatDate(value, DateTextForm::databaseMillis));
}

// Rewinds the statement but keeps its bound values. The result code only repeats a failure of the
// last step, which step() has already thrown.
void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
}

void Statement::clearBindings() noexcept {
    sqlite3_clear_bindings(stmt_);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    // Read the message before reset, which may replace it.
    DatabaseError error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_), sql_);
    // Rewinds after a failure so the statement can be bound and run again.
    sqlite3_reset(stmt_);
    throw error;
}

// Steps to the end even if rows come back, since a statement has finished its work only when
// SQLite reports it done; the rows are discarded.
void Statement::run() {
    while (step()) {
    }
}

int Statement::columnCount() const noexcept {
    return sqlite3_column_count(stmt_);
}

std::string Statement::columnName(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name != nullptr ? std::string(name) : std::string();
}

// The comparison is case-sensitive, and when two result columns share a name the leftmost wins.
int Statement::columnIndex(std::string_view name) const {
    const int count = columnCount();
    for (int i = 0; i < count; ++i) {
        const char* columnName = sqlite3_column_name(stmt_, i);
        if (columnName != nullptr && name == columnName) {
            return i;
        }
    }
    throw DatabaseError(SQLITE_RANGE, fmt::format("no such column in the result: {}", name), sql_);
}

bool Statement::isNull(int index) const noexcept {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// Does not return, so the decoders can end with it in place of a return value. A text value in a
// column named size gives "could not decode an integer from column size holding TEXT".
void Statement::throwMismatch(int index, std::string_view wanted) const {
    throw DatabaseError(SQLITE_MISMATCH,
                        fmt::format("could not decode {} from column {} holding {}", wanted,
                                    columnName(index), storageClassName(sqlite3_column_type(stmt_, index))),
                        sql_);
}

std::int64_t Statement::decodeInt64(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt_, index);
    case SQLITE_FLOAT: {
        // A REAL 3.0 decodes as 3, while 3.5 fails the truncation test and 1e19 the range test.
        // The range is tested before the cast because converting an out-of-range double is
        // undefined behaviour.
        const double value = sqlite3_column_double(stmt_, index);
        // Exactly representable integers only; 2^63 itself is out of range.
        if (std::trunc(value) == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
            return static_cast<std::int64_t>(value);
        }
        break;
    }
    default:
        break;
    }
    throwMismatch(index, "an integer");
}

// Integers are accepted as well, though beyond 2^53 in magnitude they may be rounded.
double Statement::decodeDouble(int index) const {
    const int type = sqlite3_column_type(stmt_, index);
    if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) {
        return sqlite3_column_double(stmt_, index);
    }
    throwMismatch(index, "a floating-point value");
}

// Any nonzero number is true, so 2 and 0.5 both are; NULL and text throw instead of reading as
// false.
bool Statement::decodeBool(int index) const {
    const int type = sqlite3_column_type(stmt_, index);
    if (type == SQLITE_INTEGER) {
        return sqlite3_column_int64(stmt_, index) != 0;
    }
    if (type == SQLITE_FLOAT) {
        return sqlite3_column_double(stmt_, index) != 0.0;
    }
    throwMismatch(index, "a Boolean");
}

std::string Statement::decodeText(int index) const {
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
        throwMismatch(index, "text");
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The size is asked for after the text, so it counts the bytes of the UTF-8 form just fetched.
    // Using it keeps embedded zero bytes, and the copy outlives SQLite's buffer.
    const int size = sqlite3_column_bytes(stmt_, index);
    return std::string(text, static_cast<std::size_t>(size));
}

Date Statement::decodeDate(int index) const {
    if (sqlite3_column_type(stmt_, index) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        const int size = sqlite3_column_bytes(stmt_, index);
        if (auto date = parseDate(std::string_view(text, static_cast<std::size_t>(size)),
                                  DateTextForm::databaseMillis)) {
            return *date;
        }
    }
    // Reached both for a value that is not text and for text that does not parse, so the message
    // can say "holding TEXT".
    throwMismatch(index, "a date");
}

} // namespace qv::db
