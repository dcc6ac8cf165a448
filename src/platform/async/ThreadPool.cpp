#include "platform/async/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "platform/async/Report.h"

namespace qv {

void setCurrentThreadName(const std::string& name) {
    const std::string truncated = name.substr(0, 15);
    pthread_setname_np(pthread_self(), truncated.c_str());
}

ThreadPool::ThreadPool(std::size_t threads, std::string name, std::chrono::milliseconds idleLifetime)
    : limit_(std::max<std::size_t>(threads, 1)), name_(std::move(name)), idleLifetime_(idleLifetime) {
    workers_.reserve(limit_);
}

ThreadPool::~ThreadPool() {
    retire();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // No worker retires once stopping is set, so these are all the threads there are.
        threads = std::move(workers_);
        threads.insert(threads.end(), std::make_move_iterator(retired_.begin()),
                       std::make_move_iterator(retired_.end()));
    }
    wake_.notify_all();
    for (auto& thread : threads) {
        thread.join();
    }
}

void ThreadPool::post(std::function<void()> fn) {
    // Notify under the lock: once it is released a worker may finish the job and the pool may be destroyed.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    // A waiting worker takes it; else one more starts, while the pool has room.
    if (queue_.size() > idle_ && workers_.size() < limit_ && !stopping_) {
        // A retired worker gave up the lock for good when it left, so joining it here cannot wait on us.
        for (auto& retired : retired_) {
            retired.join();
        }
        retired_.clear();
        workers_.emplace_back([this] { run(); });
    } else {
        wake_.notify_one();
    }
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
        const bool woken =
            wake_.wait_for(lock, idleLifetime_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woken) {
            const auto self = std::find_if(workers_.begin(), workers_.end(), [](const std::thread& worker) {
                return worker.get_id() == std::this_thread::get_id();
            });
            retired_.push_back(std::move(*self));
            workers_.erase(self);
            return;
        }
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
    static auto* pool = new ThreadPool(std::max(4u, std::thread::hardware_concurrency()), "qv.pool");
    return *pool;
}

ThreadPool& ThreadPool::io() {
    static auto* pool = new ThreadPool(16, "qv.io");
    return *pool;
}

} // namespace qv
