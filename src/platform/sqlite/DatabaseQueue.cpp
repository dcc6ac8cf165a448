/*
 * Serves reads and writes from one connection behind one mutex, so a long read holds up a write.
 * The base class calls willRead() and didRead() inside withReader(), so the query-only switch is
 * set and cleared with the mutex held.
 */
#include "platform/sqlite/DatabaseQueue.h"

namespace qv::db {

// With a timeout of zero, a lock conflict is reported at once instead of being retried.
DatabaseQueue::DatabaseQueue(std::string path, std::string label, Executor* blockingExecutor)
    : DatabaseWriter(std::move(label), blockingExecutor),
      connection_(std::make_unique<Connection>(path, Connection::OpenMode::readWrite,
                                               std::chrono::milliseconds(0))) {}

DatabaseQueue::~DatabaseQueue() = default;

void DatabaseQueue::withReader(const Body& body) {
    std::lock_guard lock(mutex_);
    body(*connection_);
}

void DatabaseQueue::withWriter(const Body& body) {
    std::lock_guard lock(mutex_);
    body(*connection_);
}

void DatabaseQueue::willRead(Connection& connection) {
    connection.executeScript("PRAGMA query_only = 1");
}

// Without this reset the next write on the shared connection would be refused.
void DatabaseQueue::didRead(Connection& connection) noexcept {
    try {
        connection.executeScript("PRAGMA query_only = 0");
    } catch (...) {
        // Cannot fail on a healthy connection; a broken one fails the next access anyway.
    }
}

} // namespace qv::db
