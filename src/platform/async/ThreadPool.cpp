#include "platform/async/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/async/Report.h"

namespace qv {

void setCurrentThreadName(const std::string& name) {
    const std::string truncated = name.substr(0, 15);
    pthread_setname_np(pthread_self(), truncated.c_str());
}

struct ThreadPool::State {
    State(std::string name, std::chrono::milliseconds idleLifetime)
        : name(std::move(name)), idleLifetime(idleLifetime) {}

    const std::string name;
    const std::chrono::milliseconds idleLifetime;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable left; // a worker left a stopping pool
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::size_t idle = 0;    // workers waiting for a job
    std::size_t running = 0; // workers started and not yet left
};

ThreadPool::ThreadPool(std::size_t threads, std::string name, std::chrono::milliseconds idleLifetime)
    : limit_(std::max<std::size_t>(threads, 1)),
      state_(std::make_shared<State>(std::move(name), idleLifetime)) {}

ThreadPool::~ThreadPool() {
    retire();
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->left.wait(lock, [this] { return state_->running == 0; });
}

void ThreadPool::post(std::function<void()> fn) {
    // Notify under the lock: once it is released a worker may finish the job and the pool may be destroyed.
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(fn));
    // A waiting worker takes it; else one more starts, while the pool has room.
    if (state_->queue.size() > state_->idle && state_->running < limit_ && !state_->stopping) {
        ++state_->running;
        std::thread([state = state_, this] { run(state, this); }).detach();
    } else {
        state_->wake.notify_one();
    }
}

std::size_t ThreadPool::started() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

void ThreadPool::run(const std::shared_ptr<State>& state, ThreadPool* pool) {
    setCurrentThreadName(state->name);
    ExecutorScope scope(pool);
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        const bool woken = state->wake.wait_for(lock, state->idleLifetime,
                                                [&] { return state->stopping || !state->queue.empty(); });
        --state->idle;
        // Idle for a whole lifetime, or stopping with every job done: the worker leaves. The pool does not
        // touch it again, so a stopping pool may go as soon as the last one has said so.
        if (!woken || state->queue.empty()) {
            if (--state->running == 0 && state->stopping) {
                state->left.notify_all();
            }
            return;
        }
        auto job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        {
            ExecutorScope jobScope(pool);
            detail::runJobReportingErrors(job, state->name.c_str());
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
