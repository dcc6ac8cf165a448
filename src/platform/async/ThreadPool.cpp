#include "platform/async/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "platform/async/Report.h"
#include "platform/async/ThreadStart.h"

namespace qv {

namespace {

// How long a worker beyond the process-wide pools' floor waits for work before it ends.
constexpr std::chrono::milliseconds kIdleWorkerLifetime{5000};

} // namespace

void setCurrentThreadName(const std::string& name) {
    const std::string truncated = name.substr(0, 15);
    pthread_setname_np(pthread_self(), truncated.c_str());
}

ThreadPool::ThreadPool(std::size_t threads, std::string name)
    : limit_(std::max<std::size_t>(threads, 1)), name_(std::move(name)) {
    workers_.reserve(limit_);
}

ThreadPool::ThreadPool(std::size_t threads, std::string name, IdleExit idleExit)
    : ThreadPool(threads, std::move(name)) {
    idleExit_ = idleExit;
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
    for (auto& worker : ended_) {
        worker.join();
    }
}

void ThreadPool::post(std::function<void()> fn) {
    std::vector<std::thread> ended;
    bool notifyUnlocked = false;
    {
        std::lock_guard lock(mutex_);
        ended.swap(ended_);
        queue_.push_back(std::move(fn));
        if (queue_.size() > idle_ && workers_.size() < limit_ && !stopping_) {
            // A waiting worker takes it; else one more starts, while the pool has room.
            workers_.push_back(startThreadAtProgramPriority([this] { run(); }));
        } else if (!immortal_) {
            // A pool that may be destroyed notifies under the lock: once it is released a worker may finish
            // the job and the owner may destroy the pool.
            wake_.notify_one();
        } else {
            // The process-wide pools are never destroyed, so they notify after the lock is released: the
            // worker then finds it free instead of waking only to wait for it, which doubled every hand-off's
            // thread switches.
            notifyUnlocked = true;
        }
    }
    if (notifyUnlocked) {
        wake_.notify_one();
    }
    for (auto& worker : ended) {
        worker.join(); // it has left its loop: only its thread's own end is waited for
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
    const auto ready = [this] {
        return stopping_ || !queue_.empty();
    };
    for (;;) {
        ++idle_;
        bool woken = true;
        if (idleWorkerEnds()) {
            woken = wake_.wait_for(lock, idleExit_->after, ready);
        } else {
            wake_.wait(lock, ready);
        }
        --idle_;
        if (!woken && idleWorkerEnds()) {
            endIdleWorker();
            return;
        }
        if (queue_.empty()) {
            if (stopping_) {
                return; // stopping and drained
            }
            continue; // waited in vain but the pool keeps it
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

void ThreadPool::endIdleWorker() {
    const auto self = std::this_thread::get_id();
    const auto it = std::find_if(workers_.begin(), workers_.end(),
                                 [&](const std::thread& worker) { return worker.get_id() == self; });
    if (it == workers_.end()) {
        return;
    }
    if (immortal_) {
        it->detach(); // nothing will join it: the pool outlives every caller
    } else {
        ended_.push_back(std::move(*it));
    }
    workers_.erase(it);
}

ThreadPool& ThreadPool::shared() {
    // Never destroyed: work may still be posted while static objects are torn down at exit.
    static auto* pool = [] {
        // Bursts (launch, a take's start and stop) start many workers; a waiting program needs two.
        auto* made = new ThreadPool(std::max(4u, std::thread::hardware_concurrency()), "qv.pool",
                                    IdleExit{2, kIdleWorkerLifetime});
        made->immortal_ = true;
        return made;
    }();
    return *pool;
}

ThreadPool& ThreadPool::io() {
    static auto* pool = [] {
        auto* made = new ThreadPool(16, "qv.io", IdleExit{1, kIdleWorkerLifetime});
        made->immortal_ = true;
        return made;
    }();
    return *pool;
}

} // namespace qv
