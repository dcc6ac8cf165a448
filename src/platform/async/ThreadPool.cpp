#include "platform/async/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "platform/async/Report.h"
#include "platform/async/ThreadStart.h"

namespace qv {

void setCurrentThreadName(const std::string& name) {
    const std::string truncated = name.substr(0, 15);
    pthread_setname_np(pthread_self(), truncated.c_str());
}

ThreadPool::ThreadPool(std::size_t threads, std::string name)
    : limit_(std::max<std::size_t>(threads, 1)), name_(std::move(name)) {
    workers_.reserve(limit_);
}

ThreadPool::~ThreadPool() {
    retire();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        // A waiting worker takes it; else one more starts, while the pool has room.
        if (queue_.size() > idle_ && workers_.size() < limit_ && !stopping_) {
            workers_.push_back(startThreadAtProgramPriority([this] { run(); }));
            return;
        }
        // A pool that may be destroyed notifies under the lock: once it is released a worker may finish the
        // job and the owner may destroy the pool.
        if (!immortal_) {
            wake_.notify_one();
            return;
        }
    }
    // The process-wide pools are never destroyed, so they notify after the lock is released: the worker then
    // finds it free instead of waking only to wait for it, which doubled every hand-off's thread switches.
    wake_.notify_one();
}

std::size_t ThreadPool::started() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

void ThreadPool::run() {
    setCurrentThreadName(name_);
    ExecutorScope scope(this);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) {
            return; // stopping and drained
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        {
            ExecutorScope jobScope(this);
            detail::runJobReportingErrors(job, name_.c_str());
            job = nullptr;
        }
        lock.lock();
    }
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: work may still be posted while static objects are torn down at exit.
    static auto* pool = [] {
        auto* made = new ThreadPool(std::max(4u, std::thread::hardware_concurrency()), "qv.pool");
        made->immortal_ = true;
        return made;
    }();
    return *pool;
}

ThreadPool& ThreadPool::io() {
    static auto* pool = [] {
        auto* made = new ThreadPool(16, "qv.io");
        made->immortal_ = true;
        return made;
    }();
    return *pool;
}

} // namespace qv
