#pragma once

#include <coroutine>

#include "platform/async/Executor.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Task.h"

namespace qv {

/// Awaitable returned by hop(): moves the awaiting coroutine onto an executor.
class HopAwaiter {
public:
    explicit HopAwaiter(Executor& executor) noexcept : executor_(&executor) {}
    /// Already running there: continue without suspending.
    bool await_ready() const noexcept { return executor_->isCurrent(); }
    void await_suspend(std::coroutine_handle<> handle) const {
        executor_->post([handle] { detail::resumeInline(handle); });
    }
    void await_resume() const noexcept {}

private:
    Executor* executor_;
};

/// `co_await hop(executor)` continues the current task on `executor` (no suspension when it already runs
/// there). The first statement of every actor method: `co_await hop(executor_)`. The task stays there until
/// it hops again or returns; its awaiter is then resumed back on the awaiter's own executor.
inline HopAwaiter hop(Executor& executor) noexcept {
    return HopAwaiter(executor);
}

/// `co_await onMain()` continues the current task on the main executor (throws std::logic_error when none is
/// installed).
inline HopAwaiter onMain() {
    return HopAwaiter(MainExecutor::get());
}

} // namespace qv
