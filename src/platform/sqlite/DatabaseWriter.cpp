/*
 * Runs a caller's function on a connection with the transaction handling around it. perform()
 * marks the thread as inside this writer and has the subclass lend a connection; runAccess() then
 * begins, calls the hook and the body, and commits or rolls back. All of that happens within the
 * subclass's withReader() or withWriter() call, so a lock taken there covers the whole
 * transaction.
 */
#include "platform/sqlite/DatabaseWriter.h"

#include "platform/async/ThreadPool.h"

#include <stdexcept>

namespace qv::db {

namespace {

// The writer whose access the calling thread is inside, to refuse a nested access instead of deadlocking.
thread_local const DatabaseWriter* tCurrentAccess = nullptr;

// Puts the previous marker back on exit, so an access to a second database nested in one to the
// first leaves the first marked again afterwards. When the constructor throws, the marker is
// unchanged.
class AccessScope {
public:
    explicit AccessScope(const DatabaseWriter* writer) : previous_(tCurrentAccess) {
        if (previous_ == writer) {
            throw std::logic_error("qv::db: nested access to the same database from inside an access");
        }
        tCurrentAccess = writer;
    }
    ~AccessScope() { tCurrentAccess = previous_; }
    AccessScope(const AccessScope&) = delete;
    AccessScope& operator=(const AccessScope&) = delete;

private:
    const DatabaseWriter* previous_;
};

void rollbackQuietly(Connection& connection) noexcept {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK after that would fail.
    if (!connection.isInTransaction()) {
        return;
    }
    try {
        connection.executeScript("ROLLBACK");
    } catch (...) {
        // The connection stays usable; SQLite rolls back by itself when it cannot.
    }
}

} // namespace

DatabaseWriter::DatabaseWriter(std::string label, Executor* blockingExecutor)
    : label_(std::move(label)),
      blockingExecutor_(blockingExecutor != nullptr ? blockingExecutor : &ThreadPool::io()) {}

DatabaseWriter::~DatabaseWriter() = default;

void DatabaseWriter::setAccessHook(AccessHook hook) {
    std::lock_guard lock(hookMutex_);
    hook_ = hook ? std::make_shared<const AccessHook>(std::move(hook)) : nullptr;
}

void DatabaseWriter::runHook(DatabaseAccess access) {
    std::shared_ptr<const AccessHook> hook;
    {
        std::lock_guard lock(hookMutex_);
        // The copy keeps the hook alive while it runs outside the lock, so a hook that blocks does
        // not hold up setAccessHook().
        hook = hook_;
    }
    if (hook) {
        (*hook)(access);
    }
}

void DatabaseWriter::perform(DatabaseAccess access, const Body& body) {
    AccessScope scope(this);
    if (access == DatabaseAccess::read) {
        withReader([&](Connection& connection) { runAccess(connection, access, body); });
    } else {
        withWriter([&](Connection& connection) { runAccess(connection, access, body); });
    }
}

void DatabaseWriter::runAccess(Connection& connection, DatabaseAccess access, const Body& body) {
    switch (access) {
    case DatabaseAccess::writeWithoutTransaction:
        runHook(access);
        body(connection);
        return;
    case DatabaseAccess::read:
        willRead(connection);
        try {
            // Inside the try, so that a failing BEGIN still reaches didRead().
            connection.executeScript("BEGIN DEFERRED");
            runHook(access);
            body(connection);
            connection.executeScript("COMMIT");
        } catch (...) {
            rollbackQuietly(connection);
            didRead(connection);
            throw;
        }
        didRead(connection);
        return;
    case DatabaseAccess::write:
        // Takes the write lock before the body runs. If that fails, no transaction has begun, so
        // there is nothing to roll back and it can stay outside the try.
        connection.executeScript("BEGIN IMMEDIATE");
        try {
            runHook(access);
            body(connection);
            connection.executeScript("COMMIT");
        } catch (...) {
            rollbackQuietly(connection);
            throw;
        }
        return;
    }
}

void DatabaseWriter::vacuum() {
    // SQLite refuses VACUUM inside a transaction.
    writeWithoutTransaction([](Connection& connection) { connection.executeScript("VACUUM"); });
}

} // namespace qv::db
