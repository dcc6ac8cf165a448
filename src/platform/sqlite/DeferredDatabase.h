#pragma once

#include "platform/sqlite/DatabaseWriter.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qv::db {

/// A database handed out before it is open, for a program that opens its file after it has started (and may
/// have to ask the person before it can): open() later gives it the database it stands for.
///
/// - The awaitable forms (readAsync, writeAsync), and all work run through blockingExecutor(), wait until
///   then without holding a thread: their jobs are kept and passed on to the underlying executor once the
///   database is open, so a caller on the main thread is suspended, never blocked.
/// - A blocking access before then does not wait (the opening may wait for an answer on the calling thread):
///   it fails with DatabaseError SQLITE_CANTOPEN, "the database is not open yet".
/// - Once open, every access runs on the opened database's connections, as if made on it; its access hook
///   is not called (install one on this object).
/// - Work still waiting when this object is destroyed is dropped, as an executor's.
class DeferredDatabase final : public DatabaseWriter {
public:
    /// `blockingExecutor`: where the awaitable forms run once the database is open (null: ThreadPool::io()).
    DeferredDatabase(std::string label, Executor* blockingExecutor);
    ~DeferredDatabase() override;

    /// Hands over the opened database and lets the waiting work go. Once only; thread-safe.
    void open(std::unique_ptr<DatabaseWriter> database);
    bool isOpen() const noexcept { return database_.load(std::memory_order_acquire) != nullptr; }

protected:
    void withReader(const Body& body) override;
    void withWriter(const Body& body) override;
    void willRead(Connection& connection) override;
    void didRead(Connection& connection) noexcept override;

private:
    /// Keeps posted work until the database is open, then passes it on.
    class Gate final : public Executor {
    public:
        explicit Gate(Executor* target);
        ~Gate() override;
        void post(std::function<void()> fn) override;
        void release();

    private:
        Executor* target_;
        std::mutex mutex_;
        std::deque<std::function<void()>> held_;
        bool open_ = false;
    };

    // The base class keeps the executor's address from its construction on: the gate is made first.
    DeferredDatabase(std::string label, std::unique_ptr<Gate> gate);
    DatabaseWriter& opened() const;

    std::unique_ptr<Gate> gate_;
    std::unique_ptr<DatabaseWriter> owned_;
    std::atomic<DatabaseWriter*> database_{nullptr};
};

} // namespace qv::db
