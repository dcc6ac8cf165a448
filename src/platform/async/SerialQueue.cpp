#include "platform/async/SerialQueue.h"

#include <cstdio>
#include <deque>
#include <set>
#include <thread>

#include "platform/async/Report.h"
#include "platform/async/ThreadPool.h"
#include "platform/async/ThreadStart.h"

namespace qv {

// The queue's identity while its jobs run: currentExecutor() names this object, which the queue's thread
// keeps alive, so work still running after the queue was destroyed from its own thread posts through live
// memory (and what it posts is dropped).
struct SerialQueue::State : Executor, std::enable_shared_from_this<SerialQueue::State> {
    explicit State(std::string label) : label(std::move(label)) {}

    const std::string label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::set<Clock::TimerId> timers;
    bool stopping = false;
    std::thread thread;

    bool enqueue(std::function<void()> work) {
        // Notify under the lock: once it is released the queue's thread may run the job, and whoever waited
        // for that job may destroy the queue (and this condition variable) at once.
        std::lock_guard lock(mutex);
        if (stopping) {
            return false;
        }
        queue.push_back(std::move(work));
        // The thread starts with the first job: a queue that is made but never used costs no thread.
        if (!thread.joinable()) {
            thread = startThreadAtProgramPriority([state = shared_from_this()] { state->run(); });
        } else {
            wake.notify_one();
        }
        return true;
    }

    void run() {
        setCurrentThreadName(label);
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            auto job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            {
                ExecutorScope scope(this);
                detail::runJobReportingErrors(job, label.c_str());
                job = nullptr;
            }
            lock.lock();
        }
    }

    bool tryPost(std::function<void()> work) override { return enqueue(std::move(work)); }

    void post(std::function<void()> work) override {
        if (!enqueue(std::move(work))) {
            std::fprintf(stderr, "qv: work submitted to serial queue '%s' after it stopped was dropped\n",
                         label.c_str());
        }
    }
};

SerialQueue::SerialQueue(std::string label) : SerialQueue(std::move(label), Clock::current()) {}

SerialQueue::SerialQueue(std::string label, Clock& clock)
    : label_(std::move(label)), clock_(clock), state_(std::make_shared<State>(label_)) {}

SerialQueue::~SerialQueue() {
    retire();
    std::set<Clock::TimerId> timers;
    {
        std::lock_guard lock(state_->mutex);
        timers.swap(state_->timers);
    }
    for (auto id : timers) {
        clock_.cancelTimer(id);
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    if (!state_->thread.joinable()) {
        return; // never used
    }
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
    }
}

void SerialQueue::async(std::function<void()> work) {
    state_->post(std::move(work));
}

bool SerialQueue::isCurrent() const noexcept {
    return currentExecutor() == state_.get();
}

void SerialQueue::asyncAfter(Clock::Duration delay, std::function<void()> work) {
    std::weak_ptr<State> weak = state_;
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) {
        return;
    }
    // The id is recorded under the lock the timer callback takes, so it is always there to erase.
    auto holder = std::make_shared<Clock::TimerId>(0);
    const auto id = clock_.scheduleAfter(delay, [weak, holder, work = std::move(work)]() mutable {
        if (auto state = weak.lock()) {
            {
                std::lock_guard lock(state->mutex);
                state->timers.erase(*holder);
            }
            state->enqueue(std::move(work));
        }
    });
    *holder = id;
    state_->timers.insert(id);
}

} // namespace qv
