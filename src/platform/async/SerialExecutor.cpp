#include "platform/async/SerialExecutor.h"

#include "platform/async/ThreadPool.h"

namespace qv {

namespace detail {
void runJobReportingErrors(const std::function<void()>& job, const char* where);
}

struct SerialExecutor::State {
    Executor* underlying;
    SerialExecutor* owner;
    std::string label;
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool scheduled = false; // a drain job is queued on or running on the underlying executor
    bool alive = true;
};

namespace {
constexpr int kBatch = 64;
}

SerialExecutor::SerialExecutor(std::string label) : SerialExecutor(ThreadPool::shared(), std::move(label)) {}

SerialExecutor::SerialExecutor(Executor& underlying, std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->underlying = &underlying;
    state_->owner = this;
    state_->label = label_;
}

SerialExecutor::~SerialExecutor() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    dropped.swap(state_->queue);
}

void SerialExecutor::post(std::function<void()> fn) {
    bool schedule = false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->alive) {
            return;
        }
        state_->queue.push_back(std::move(fn));
        schedule = !std::exchange(state_->scheduled, true);
    }
    if (schedule) {
        state_->underlying->post([state = state_] { drain(state); });
    }
}

void SerialExecutor::drain(const std::shared_ptr<State>& state) {
    for (int i = 0; i < kBatch; ++i) {
        std::function<void()> job;
        SerialExecutor* owner = nullptr;
        {
            std::lock_guard lock(state->mutex);
            if (state->queue.empty() || !state->alive) {
                state->scheduled = false;
                return;
            }
            job = std::move(state->queue.front());
            state->queue.pop_front();
            owner = state->owner;
        }
        ExecutorScope scope(owner);
        detail::runJobReportingErrors(job, state->label.c_str());
    }
    // Yield the underlying thread; `scheduled` stays true so the order of jobs is kept.
    state->underlying->post([state] { drain(state); });
}

} // namespace qv
