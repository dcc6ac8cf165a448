#pragma once

#include "platform/base/Date.h"
#include "platform/sqlite/DatabaseError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::db {

namespace detail {
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class> inline constexpr bool kAlwaysFalse = false;
} // namespace detail

/// One prepared SQL statement of a connection, with typed binding and column access.
///
/// Value forms (the stored forms of the program's databases):
/// - integers as INTEGER; floating point as REAL; text as TEXT (UTF-8);
/// - Bool as the integer 0 or 1;
/// - a Date as the text "yyyy-MM-dd HH:mm:ss.SSS" in UTC (DateTextForm::databaseMillis), so that dates
///   compare as text in SQL;
/// - std::optional as NULL when empty.
///
/// Binding indexes are 1-based (SQLite's), column indexes 0-based. Every value reaches SQLite as a bound
/// value; SQL text is never built from data.
///
/// Column decoding is strict: a NULL in a non-optional column, text in a number column, a number in a text
/// column, a non-integral REAL in an integer column or a malformed date throws DatabaseError with code
/// SQLITE_MISMATCH. An INTEGER is accepted where floating point is asked for.
///
/// A statement belongs to its connection's thread of use; it is not thread-safe. Move-only.
class Statement {
public:
    /// Prepares `sql` (one statement; trailing text other than blanks and ';' is an error). Throws
    /// DatabaseError.
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    const std::string& sql() const noexcept { return sql_; }
    sqlite3_stmt* handle() const noexcept { return stmt_; }
    /// Number of parameters in the statement.
    int parameterCount() const noexcept;

    void bindNull(int index);
    void bind(int index, std::nullopt_t) { bindNull(index); }
    void bind(int index, std::int64_t value);
    void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
    void bind(int index, double value);
    void bind(int index, bool value) { bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    void bind(int index, std::string_view value);
    void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
    void bind(int index, const char* value) { bind(index, std::string_view(value)); }
    void bind(int index, Date value);
    template <class T> void bind(int index, const std::optional<T>& value) {
        if (value) {
            bind(index, *value);
        } else {
            bindNull(index);
        }
    }

    /// Binds args to parameters 1, 2, ... in order. The count must match the statement's parameters.
    template <class... Args> void bindAll(const Args&... args) {
        checkArgumentCount(static_cast<int>(sizeof...(Args)));
        int index = 0;
        (bind(++index, args), ...);
    }

    /// Rewinds the statement so it can run again; bindings stay.
    void reset() noexcept;
    void clearBindings() noexcept;

    /// Runs the statement one step: true when a row is available, false when done. Throws DatabaseError.
    bool step();
    /// Steps until done, ignoring rows.
    void run();

    int columnCount() const noexcept;
    std::string columnName(int index) const;
    /// The index of the result column named `name`; throws DatabaseError (SQLITE_RANGE) when there is none.
    int columnIndex(std::string_view name) const;
    bool isNull(int index) const noexcept;

    /// The value of a column of the current row, decoded as T: std::int64_t (or another integer type),
    /// double, bool, std::string, Date, or std::optional of one of these (NULL gives nullopt).
    template <class T> T column(int index) const {
        if constexpr (detail::IsOptional<T>::value) {
            if (isNull(index)) {
                return std::nullopt;
            }
            return column<typename T::value_type>(index);
        } else if constexpr (std::is_same_v<T, bool>) {
            return decodeBool(index);
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(decodeInt64(index));
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(decodeDouble(index));
        } else if constexpr (std::is_same_v<T, std::string>) {
            return decodeText(index);
        } else if constexpr (std::is_same_v<T, Date>) {
            return decodeDate(index);
        } else {
            static_assert(detail::kAlwaysFalse<T>, "no column decoding for this type");
        }
    }
    template <class T> T column(std::string_view name) const { return column<T>(columnIndex(name)); }

private:
    void check(int rc) const;
    void checkArgumentCount(int count) const;
    [[noreturn]] void throwMismatch(int index, std::string_view wanted) const;
    std::int64_t decodeInt64(int index) const;
    double decodeDouble(int index) const;
    bool decodeBool(int index) const;
    std::string decodeText(int index) const;
    Date decodeDate(int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;
};

} // namespace qv::db
