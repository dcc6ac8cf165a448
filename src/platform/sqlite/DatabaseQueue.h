#pragma once

#include "platform/sqlite/DatabaseWriter.h"

#include <memory>
#include <mutex>
#include <string>

namespace qv::db {

/// A database on one connection, by default a private in-memory database that disappears with the queue.
/// Reads and writes are serialised on that connection; a read runs with the connection made query-only
/// ("PRAGMA query_only"), so it cannot write. Default SQLite settings (no journal or synchronous PRAGMAs).
class DatabaseQueue final : public DatabaseWriter {
public:
    /// `path` ":memory:" (the default) opens a private in-memory database. Throws DatabaseError.
    explicit DatabaseQueue(std::string path = ":memory:", std::string label = {},
                           Executor* blockingExecutor = nullptr);
    ~DatabaseQueue() override;

protected:
    void withReader(const Body& body) override;
    void withWriter(const Body& body) override;
    void willRead(Connection& connection) override;
    void didRead(Connection& connection) noexcept override;

private:
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
};

} // namespace qv::db
