#pragma once

#include "platform/async/Cancellation.h"
#include "platform/async/Executor.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Task.h"
#include "platform/sqlite/Connection.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::db {

/// The kinds of database access, as seen by the access hook.
enum class DatabaseAccess {
    read,
    write,
    writeWithoutTransaction,
};

/// A database that can be read and written: the connection pool of a file (DatabasePool) or the single
/// connection of a private in-memory database (DatabaseQueue). Every access runs a function with a
/// connection:
///
/// - read(fn): a read-only connection inside a read transaction, so fn sees one committed state. Several
///   reads may run at once (pool) and alongside the writer.
/// - write(fn): the single writer connection inside a transaction (BEGIN IMMEDIATE); writes are serialised.
///   The transaction commits when fn returns and rolls back when it throws (the exception then reaches the
///   caller).
/// - writeWithoutTransaction(fn): the writer connection outside any transaction (VACUUM, journal PRAGMAs).
/// - vacuum(): "VACUUM" through writeWithoutTransaction, on the writer connection, so PRAGMAs set earlier on
///   that connection (auto_vacuum) take effect.
///
/// The blocking forms run fn on the calling thread. The awaitable forms (readAsync, writeAsync) run it on the
/// writer's blocking executor (ThreadPool::io() unless configured) and resume the caller on its own executor.
/// They throw CancellationError when the calling task is already cancelled before the access starts;
/// readAsync also throws it when the task was cancelled while the read ran (its result is dropped). A write
/// that has committed is never reported as cancelled.
///
/// With g++ 12, do not write a capturing lambda inside the co_await expression (`co_await db.readAsync([x]
/// {...})`): the compiler destroys that temporary twice. Name the task first: `auto read = db.readAsync([x]
/// {...}); auto rows = co_await std::move(read);`.
///
/// Accesses are not reentrant: calling read or write from inside fn on the same writer throws
/// std::logic_error (it would otherwise deadlock). All members are thread-safe. The writer must outlive every
/// access in flight.
class DatabaseWriter {
public:
    /// Called at the start of every access, on the accessing thread, with the connection taken and (for reads
    /// and writes) the transaction begun. A hook that throws fails the access as the database would (the
    /// transaction rolls back); a hook that blocks delays it. For tests (fault injection, forcing
    /// interleavings).
    using AccessHook = std::function<void(DatabaseAccess)>;

    virtual ~DatabaseWriter();
    DatabaseWriter(const DatabaseWriter&) = delete;
    DatabaseWriter& operator=(const DatabaseWriter&) = delete;

    const std::string& label() const noexcept { return label_; }
    Executor& blockingExecutor() const noexcept { return *blockingExecutor_; }

    template <class F> auto read(F&& fn) -> std::invoke_result_t<F&, Connection&> {
        return access(DatabaseAccess::read, fn);
    }
    template <class F> auto write(F&& fn) -> std::invoke_result_t<F&, Connection&> {
        return access(DatabaseAccess::write, fn);
    }
    template <class F> auto writeWithoutTransaction(F&& fn) -> std::invoke_result_t<F&, Connection&> {
        return access(DatabaseAccess::writeWithoutTransaction, fn);
    }
    void vacuum();

    template <class F> auto readAsync(F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
        return accessAsync(this, DatabaseAccess::read, std::move(fn));
    }
    template <class F> auto writeAsync(F fn) -> Task<std::invoke_result_t<F&, Connection&>> {
        return accessAsync(this, DatabaseAccess::write, std::move(fn));
    }

    void setAccessHook(AccessHook hook);

protected:
    DatabaseWriter(std::string label, Executor* blockingExecutor);
    /// Lends its connections to the database it opens later.
    friend class DeferredDatabase;

    using Body = std::function<void(Connection&)>;
    /// Takes a reader connection and runs body with it; begin/commit is the caller's (runAccess).
    virtual void withReader(const Body& body) = 0;
    /// Takes the writer connection and runs body with it.
    virtual void withWriter(const Body& body) = 0;
    /// Called on a reader connection around a read transaction (DatabaseQueue makes its shared connection
    /// query-only for the read).
    virtual void willRead(Connection&) {}
    virtual void didRead(Connection&) noexcept {}

private:
    void perform(DatabaseAccess access, const Body& body);
    void runAccess(Connection& connection, DatabaseAccess access, const Body& body);
    void runHook(DatabaseAccess access);

    template <class F> auto access(DatabaseAccess kind, F& fn) -> std::invoke_result_t<F&, Connection&> {
        using R = std::invoke_result_t<F&, Connection&>;
        if constexpr (std::is_void_v<R>) {
            perform(kind, [&fn](Connection& connection) { fn(connection); });
        } else {
            std::optional<R> result;
            perform(kind, [&fn, &result](Connection& connection) { result.emplace(fn(connection)); });
            return std::move(*result);
        }
    }

    // A static coroutine taking everything by value: the task may outlive the caller's expression.
    template <class F>
    static auto accessAsync(DatabaseWriter* self, DatabaseAccess kind, F fn)
        -> Task<std::invoke_result_t<F&, Connection&>> {
        using R = std::invoke_result_t<F&, Connection&>;
        checkCancelled();
        // The work is named before it is awaited: g++ 12 destroys a lambda temporary written inside a
        // co_await expression twice.
        auto work =
            runBlocking(*self->blockingExecutor_, [self, kind, &fn] { return self->access(kind, fn); });
        if constexpr (std::is_void_v<R>) {
            co_await std::move(work);
            if (kind == DatabaseAccess::read) {
                checkCancelled();
            }
        } else {
            R result = co_await std::move(work);
            if (kind == DatabaseAccess::read) {
                checkCancelled();
            }
            co_return result;
        }
    }

    std::string label_;
    Executor* blockingExecutor_;
    mutable std::mutex hookMutex_;
    std::shared_ptr<const AccessHook> hook_;
};

} // namespace qv::db
