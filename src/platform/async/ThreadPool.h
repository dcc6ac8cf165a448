#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
///   started worker is busy, up to `threads`. A started worker stays until the pool goes, unless the pool was
///   given an IdleExit: then a worker beyond its `keep` that found no job for `after` ends (a later burst
///   starts workers again).
/// - Workers are named `name` (truncated to 15 characters, the pthread limit).
/// - The destructor lets the workers finish every queued job (including jobs those jobs post), then joins
///   them. Work posted after that is dropped. Never destroy a pool from one of its own workers.
/// - An exception escaping a job is reported on stderr and swallowed; the worker keeps running.
class ThreadPool : public Executor {
public:
    /// Lets idle workers beyond `keep` end once they have waited `after` for a job.
    struct IdleExit {
        std::size_t keep = 0;
        std::chrono::milliseconds after{0};
    };

    explicit ThreadPool(std::size_t threads, std::string name = "qv.pool");
    ThreadPool(std::size_t threads, std::string name, IdleExit idleExit);
    ~ThreadPool() override;
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> fn) override;
    /// The most workers it runs.
    std::size_t size() const noexcept { return limit_; }
    /// The workers running now.
    std::size_t started() const;

    /// The process-wide pool for short, non-blocking work and actors' strands ("utility" and "user-initiated"
    /// work): at most one thread per core, at least 4; past two, workers idle for 5 s end. Lives until the
    /// process exits.
    static ThreadPool& shared();
    /// The process-wide pool for blocking work run through runBlocking (SQLite, files, child processes): at
    /// most 16 threads; past one, workers idle for 5 s end. Kept apart from shared() so blocking calls cannot
    /// starve actors. Lives until the process exits.
    static ThreadPool& io();

private:
    void run();
    /// Whether the calling worker, which found no job, should end now (called under the lock).
    bool idleWorkerEnds() const { return idleExit_ && workers_.size() > idleExit_->keep; }
    /// Takes the calling worker out of the pool (under the lock); it returns from run() next.
    void endIdleWorker();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    bool immortal_ = false; // shared() and io(): never destroyed
    std::size_t idle_ = 0; // started workers waiting for a job
    std::size_t limit_;
    std::string name_;
    std::optional<IdleExit> idleExit_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> ended_; // workers that ended while idle: joined by the next post or the destructor
};

/// Names the calling thread (truncated to the 15 characters pthread allows).
void setCurrentThreadName(const std::string& name);

} // namespace qv
