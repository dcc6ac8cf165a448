#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/Executor.h"

namespace qv {

/// Up to `threads` worker threads running posted work in FIFO order, several at once.
///
/// Contract:
/// - post() is thread-safe; jobs may run concurrently on any worker, in posting order of start.
/// - Workers start on demand: none before the first job, and another only when a job is posted while every
///   started worker is busy, up to `threads`. A worker that waited `idleLifetime` for a job ends (an idle
///   program keeps no threads it does not use); the next job that needs it starts one again. Workers are
///   detached threads: the pool waits for them as they leave, not by joining.
/// - Workers are named `name` (truncated to 15 characters, the pthread limit).
/// - The destructor lets the workers finish every queued job (including jobs those jobs post), then waits
///   until each has left. Work posted after that is dropped. Never destroy a pool from one of its own
///   workers.
/// - An exception escaping a job is reported on stderr and swallowed; the worker keeps running.
class ThreadPool : public Executor {
public:
    static constexpr std::chrono::milliseconds kIdleLifetime{10'000};

    explicit ThreadPool(std::size_t threads, std::string name = "qv.pool",
                        std::chrono::milliseconds idleLifetime = kIdleLifetime);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> fn) override;
    /// The most workers it runs.
    std::size_t size() const noexcept { return limit_; }
    /// The workers running now (started and not yet ended by an idle spell).
    std::size_t started() const;

    /// The process-wide pool for short, non-blocking work and actors' strands ("utility" and "user-initiated"
    /// work): at most one thread per core, at least 4. Lives until the process exits.
    static ThreadPool& shared();
    /// The process-wide pool for blocking work run through runBlocking (SQLite, files, child processes): at
    /// most 16 threads. Kept apart from shared() so blocking calls cannot starve actors. Lives until the
    /// process exits.
    static ThreadPool& io();

private:
    // What the workers share. Each holds it, so a worker ending after an idle spell, which nobody joins,
    // still leaves through live memory.
    struct State;
    static void run(const std::shared_ptr<State>& state, ThreadPool* pool);

    std::size_t limit_;
    std::shared_ptr<State> state_;
};

/// Names the calling thread (truncated to the 15 characters pthread allows).
void setCurrentThreadName(const std::string& name);

} // namespace qv
