/*
 * Queues jobs under a mutex and runs them on whichever thread calls runOne(), inside an
 * ExecutorScope.
 */
#include "platform/async/ManualExecutor.h"

namespace qv {

ManualExecutor::~ManualExecutor() {
    retire();
    // Declared before the lock, so the jobs are destroyed after the mutex is released.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
}

void ManualExecutor::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
}

bool ManualExecutor::runOne() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            return false;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
    }
    // The mutex is free by now, so the job may post() here without deadlocking.
    ExecutorScope scope(this);
    job();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) {
        ++count;
    }
    return count;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

} // namespace qv
