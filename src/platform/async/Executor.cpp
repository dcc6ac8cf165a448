#include "platform/async/Executor.h"

#include "platform/async/Cancellation.h"

namespace qv {

namespace {
// Accessed only through out-of-line functions: a coroutine may resume on another thread, and an inlined
// thread_local address could be cached across the suspension.
thread_local Executor* tlsExecutor = nullptr;
thread_local detail::CancellationState* tlsTask = nullptr;
} // namespace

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
