#include "platform/async/Executor.h"

#include "platform/async/Cancellation.h"

namespace qv {

namespace {
// Accessed only through out-of-line functions: a coroutine may resume on another thread, and an inlined
// thread_local address could be cached across the suspension.
thread_local Executor* tlsExecutor = nullptr;
thread_local detail::CancellationState* tlsTask = nullptr;
} // namespace

Executor::~Executor() {
    retire();
}

void Executor::retire() noexcept {
    // The lock waits for a post() through a ref that is reaching this executor right now.
    const std::lock_guard lock(line_->mutex);
    line_->executor = nullptr;
}

bool ExecutorRef::post(std::function<void()> fn) const {
    if (!line_) {
        return false;
    }
    const std::lock_guard lock(line_->mutex);
    if (line_->executor == nullptr) {
        return false;
    }
    return line_->executor->tryPost(std::move(fn));
}

bool Executor::isCurrent() const noexcept {
    return currentExecutor() == this;
}

Executor* currentExecutor() noexcept {
    return tlsExecutor;
}

ExecutorScope::ExecutorScope(Executor* executor) noexcept
    : previousExecutor_(tlsExecutor), previousTask_(tlsTask) {
    tlsExecutor = executor;
    tlsTask = nullptr;
}

ExecutorScope::~ExecutorScope() {
    tlsExecutor = previousExecutor_;
    tlsTask = static_cast<detail::CancellationState*>(previousTask_);
}

namespace detail {
CancellationState* currentTaskState() noexcept {
    return tlsTask;
}
void setCurrentTaskState(CancellationState* state) noexcept {
    tlsTask = state;
}
} // namespace detail

} // namespace qv
