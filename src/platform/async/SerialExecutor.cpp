#include "platform/async/SerialExecutor.h"

#include "platform/async/Report.h"
#include "platform/async/ThreadPool.h"

namespace qv {

// The strand's identity while its jobs run: currentExecutor() names this object, not the SerialExecutor, so a
// job that destroys its own strand (or runs while another thread destroys it) still posts through live
// memory; what it posts after the strand ended is dropped.
struct SerialExecutor::State : Executor, std::enable_shared_from_this<State> {
    Executor* underlying = nullptr;
    std::string label;
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool scheduled = false; // a drain job is queued on or running on the underlying executor
    bool alive = true;

    void post(std::function<void()> fn) override { tryPost(std::move(fn)); }

    bool tryPost(std::function<void()> fn) override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex);
            if (!alive) {
                return false;
            }
            queue.push_back(std::move(fn));
            schedule = !std::exchange(scheduled, true);
        }
        if (schedule) {
            underlying->post([state = shared_from_this()] { drain(state); });
        }
        return true;
    }
};

namespace {
constexpr int kBatch = 64;
}

SerialExecutor::SerialExecutor(std::string label) : SerialExecutor(ThreadPool::shared(), std::move(label)) {}

SerialExecutor::SerialExecutor(Executor& underlying, std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->underlying = &underlying;
    state_->label = label_;
}

SerialExecutor::~SerialExecutor() {
    retire();
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    dropped.swap(state_->queue);
}

void SerialExecutor::post(std::function<void()> fn) {
    state_->post(std::move(fn));
}

bool SerialExecutor::isCurrent() const noexcept {
    return currentExecutor() == state_.get();
}

void SerialExecutor::drain(const std::shared_ptr<State>& state) {
    for (int i = 0; i < kBatch; ++i) {
        std::function<void()> job;
        {
            std::lock_guard lock(state->mutex);
            if (state->queue.empty() || !state->alive) {
                state->scheduled = false;
                return;
            }
            job = std::move(state->queue.front());
            state->queue.pop_front();
        }
        ExecutorScope scope(state.get());
        detail::runJobReportingErrors(job, state->label.c_str());
    }
    // Yield the underlying thread; `scheduled` stays true so the order of jobs is kept.
    state->underlying->post([state] { drain(state); });
}

} // namespace qv
