/*
 * Stands in for a database that arrives later, by queuing posted jobs and forwarding requests for
 * a connection. The transaction, the nesting check and the hook are this object's own, run by its
 * base class; only the connection and the willRead() and didRead() steps come from the opened
 * database. Held jobs are passed on once open() has published that database.
 */
#include "platform/sqlite/DeferredDatabase.h"

#include "platform/async/ThreadPool.h"
#include "platform/sqlite/DatabaseError.h"

#include <sqlite3.h>
#include <stdexcept>

namespace qv::db {

DeferredDatabase::Gate::Gate(Executor* target) : target_(target != nullptr ? target : &ThreadPool::io()) {}

DeferredDatabase::Gate::~Gate() {
    retire();
}

void DeferredDatabase::Gate::post(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    if (!open_) {
        held_.push_back(std::move(fn));
        return;
    }
    // The gate never closes again once open, so the target can be called without the lock.
    lock.unlock();
    target_->post(std::move(fn));
}

void DeferredDatabase::Gate::release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    // Under the lock, so that nothing posted from now on overtakes what waited.
    for (auto& fn : held_) {
        target_->post(std::move(fn));
    }
    held_.clear();
}

DeferredDatabase::DeferredDatabase(std::string label, Executor* blockingExecutor)
    : DeferredDatabase(std::move(label), std::make_unique<Gate>(blockingExecutor)) {}

// The base takes the raw pointer before the gate moves into its member; moving the unique_ptr
// leaves the gate's address unchanged.
DeferredDatabase::DeferredDatabase(std::string label, std::unique_ptr<Gate> gate)
    : DatabaseWriter(std::move(label), gate.get()), gate_(std::move(gate)) {}

DeferredDatabase::~DeferredDatabase() = default;

void DeferredDatabase::open(std::unique_ptr<DatabaseWriter> database) {
    if (!database || owned_) {
        throw std::logic_error("qv::db: a deferred database is opened once, with a database");
    }
    owned_ = std::move(database);
    database_.store(owned_.get(), std::memory_order_release);
    // Comes last, because a released job may start at once on another thread and must find
    // database_ set.
    gate_->release();
}

DatabaseWriter& DeferredDatabase::opened() const {
    DatabaseWriter* database = database_.load(std::memory_order_acquire);
    if (database == nullptr) {
        throw DatabaseError(SQLITE_CANTOPEN, "the database is not open yet");
    }
    return *database;
}

void DeferredDatabase::withReader(const Body& body) {
    opened().withReader(body);
}

void DeferredDatabase::withWriter(const Body& body) {
    opened().withWriter(body);
}

// Only reached from inside withReader, so the database is open.
void DeferredDatabase::willRead(Connection& connection) {
    opened().willRead(connection);
}

void DeferredDatabase::didRead(Connection& connection) noexcept {
    // Loads the pointer itself because opened() can throw, which would terminate the program from
    // a noexcept function.
    if (DatabaseWriter* database = database_.load(std::memory_order_acquire)) {
        database->didRead(connection);
    }
}

} // namespace qv::db
