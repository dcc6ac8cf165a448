#pragma once

#include "platform/sqlite/Statement.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace qv::db {

class Connection;

/// A prepared statement borrowed from a connection's statement cache; it goes back (reset, bindings cleared)
/// when the borrow ends. Borrowing the same SQL text twice at once gives two distinct statements.
class CachedStatement {
public:
    CachedStatement(Connection& owner, std::unique_ptr<Statement> statement) noexcept
        : owner_(&owner), statement_(std::move(statement)) {}
    ~CachedStatement();
    CachedStatement(CachedStatement&& other) noexcept = default;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    Statement& operator*() const noexcept { return *statement_; }
    Statement* operator->() const noexcept { return statement_.get(); }

private:
    Connection* owner_;
    std::unique_ptr<Statement> statement_;
};

/// One SQLite connection (the sqlite3 handle), with a cache of prepared statements keyed by SQL text and
/// helpers that bind arguments and fetch typed values.
///
/// A connection is used by one thread at a time: the pool and the queue hand it to one function at a time.
/// The helpers run SQL text written in the program; arguments are always bound (see Statement for the value
/// forms).
class Connection {
public:
    enum class OpenMode {
        readWrite, // create the file when it does not exist
        readOnly,
    };

    /// Opens `path` (":memory:" for a private in-memory database) and sets the busy timeout. Throws
    /// DatabaseError.
    Connection(const std::string& path, OpenMode mode, std::chrono::milliseconds busyTimeout);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const noexcept { return db_; }
    const std::string& path() const noexcept { return path_; }
    bool isReadOnly() const noexcept { return mode_ == OpenMode::readOnly; }
    /// True while a transaction is open on this connection.
    bool isInTransaction() const noexcept;

    /// A new statement, not cached.
    Statement prepare(std::string_view sql);
    /// A statement from the cache (prepared on first use).
    CachedStatement cachedStatement(std::string_view sql);

    /// Runs one statement with `args` bound, stepping through any rows; returns the number of rows it
    /// changed.
    template <class... Args> int execute(std::string_view sql, const Args&... args) {
        auto statement = cachedStatement(sql);
        statement->bindAll(args...);
        statement->run();
        return changes();
    }

    /// Runs SQL text that may hold several statements and takes no arguments (schema scripts, PRAGMAs).
    void executeScript(std::string_view sql);

    /// The first column of the first row decoded as T; nullopt when there is no row or the value is NULL.
    template <class T, class... Args> std::optional<T> fetchValue(std::string_view sql, const Args&... args) {
        auto statement = cachedStatement(sql);
        statement->bindAll(args...);
        if (!statement->step()) {
            return std::nullopt;
        }
        return statement->template column<std::optional<T>>(0);
    }

    /// The first column of every row decoded as T.
    template <class T, class... Args> std::vector<T> fetchColumn(std::string_view sql, const Args&... args) {
        auto statement = cachedStatement(sql);
        statement->bindAll(args...);
        std::vector<T> values;
        while (statement->step()) {
            values.push_back(statement->template column<T>(0));
        }
        return values;
    }

    /// Every row turned into a value by `decode(const Statement&)`.
    template <class Decode, class... Args>
    auto fetchAll(std::string_view sql, Decode&& decode, const Args&... args)
        -> std::vector<std::invoke_result_t<Decode&, const Statement&>> {
        auto statement = cachedStatement(sql);
        statement->bindAll(args...);
        std::vector<std::invoke_result_t<Decode&, const Statement&>> rows;
        while (statement->step()) {
            rows.push_back(decode(static_cast<const Statement&>(*statement)));
        }
        return rows;
    }

    /// The first row turned into a value by `decode`, or nullopt when there is none.
    template <class Decode, class... Args>
    auto fetchOne(std::string_view sql, Decode&& decode, const Args&... args)
        -> std::optional<std::invoke_result_t<Decode&, const Statement&>> {
        auto statement = cachedStatement(sql);
        statement->bindAll(args...);
        if (!statement->step()) {
            return std::nullopt;
        }
        return decode(static_cast<const Statement&>(*statement));
    }

    /// Calls `visit(const Statement&)` for every row.
    template <class Visit, class... Args>
    void forEach(std::string_view sql, Visit&& visit, const Args&... args) {
        auto statement = cachedStatement(sql);
        statement->bindAll(args...);
        while (statement->step()) {
            visit(static_cast<const Statement&>(*statement));
        }
    }

    /// Rows changed by the last INSERT, UPDATE or DELETE.
    int changes() const noexcept;
    std::int64_t lastInsertRowId() const noexcept;

    /// Drops every cached statement (needed before VACUUM of some SQLite versions, and on close).
    void clearStatementCache() noexcept;

private:
    friend class CachedStatement;
    void giveBack(std::unique_ptr<Statement> statement) noexcept;

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    sqlite3* db_ = nullptr;
    std::string path_;
    OpenMode mode_;
    std::unordered_map<std::string, std::unique_ptr<Statement>, StringHash, std::equal_to<>> cache_;
};

} // namespace qv::db
