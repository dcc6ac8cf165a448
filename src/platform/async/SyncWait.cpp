#include "platform/async/SyncWait.h"

namespace qv::detail {

// Both notify under the lock: the waiting thread may return from syncWait and destroy the loop as soon as it
// can see the change.
void BlockingLoop::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake_.notify_one();
}

void BlockingLoop::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_one();
}

void BlockingLoop::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        {
            ExecutorScope scope(this);
            job();
            job = nullptr;
        }
        lock.lock();
    }
}

} // namespace qv::detail
