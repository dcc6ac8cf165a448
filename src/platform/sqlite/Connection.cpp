/*
 * Wraps one sqlite3 handle and lends out prepared statements by SQL text. cachedStatement moves a
 * statement out of the cache into a CachedStatement, whose destructor returns it through giveBack;
 * an entry left with a null pointer marks a text that is on loan. The connection must outlive its
 * borrowed statements, as they hold a plain pointer to it.
 */
#include "platform/sqlite/Connection.h"

#include <sqlite3.h>

namespace qv::db {

// A moved-from borrow has a null statement_, so only the final holder gives the statement back.
CachedStatement::~CachedStatement() {
    if (statement_ && owner_ != nullptr) {
        owner_->giveBack(std::move(statement_));
    }
}

Connection::Connection(const std::string& path, OpenMode mode, std::chrono::milliseconds busyTimeout)
    : path_(path), mode_(mode) {
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= mode == OpenMode::readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually supplies a handle even when opening fails. The error is built from it
        // first, as closing the handle invalidates its message.
        DatabaseError error(db_ != nullptr ? sqlite3_extended_errcode(db_) : rc,
                            db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw error;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(busyTimeout.count()));
}

Connection::~Connection() {
    // Cached statements are finalized first; sqlite3_close_v2 would otherwise keep the connection
    // open until the last one is gone.
    clearStatementCache();
    sqlite3_close_v2(db_);
}

bool Connection::isInTransaction() const noexcept {
    return sqlite3_get_autocommit(db_) == 0;
}

Statement Connection::prepare(std::string_view sql) {
    return Statement(db_, sql);
}

CachedStatement Connection::cachedStatement(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end() && it->second) {
        return CachedStatement(*this, std::move(it->second));
    }
    return CachedStatement(*this, std::make_unique<Statement>(db_, sql));
}

void Connection::giveBack(std::unique_ptr<Statement> statement) noexcept {
    statement->reset();
    statement->clearBindings();
    auto it = cache_.find(std::string_view(statement->sql()));
    if (it == cache_.end()) {
        // The key is copied before the move, while the statement still owns its text.
        std::string key = statement->sql();
        cache_.emplace(std::move(key), std::move(statement));
    } else if (!it->second) {
        it->second = std::move(statement);
    }
    // Otherwise a second borrow of the same text is already back in the cache: this one is finalized.
}

void Connection::executeScript(std::string_view sql) {
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        DatabaseError error(sqlite3_extended_errcode(db_), message != nullptr ? message : sqlite3_errmsg(db_),
                            text);
        sqlite3_free(message);
        throw error;
    }
}

int Connection::changes() const noexcept {
    return sqlite3_changes(db_);
}

std::int64_t Connection::lastInsertRowId() const noexcept {
    return sqlite3_last_insert_rowid(db_);
}

void Connection::clearStatementCache() noexcept {
    cache_.clear();
}

} // namespace qv::db
