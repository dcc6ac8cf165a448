#pragma once

#include <coroutine>
#include <optional>

#include "platform/async/Cancellation.h"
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
    bool await_suspend(std::coroutine_handle<> handle) {
        // Taken and then dropped unrun, the hop is refused after all: the task resumes where it was, with the
        // CancellationError of await_resume. With nothing left to resume it there, it stays suspended, as any
        // task waiting on an executor that is gone. The awaiter lives in the suspended frame until then.
        Executor* origin = currentExecutor();
        if (origin != nullptr) {
            origin_ = origin->ref();
        }
        auto dropped = [this, handle] {
            refused_ = true;
            if (origin_) {
                origin_->post([handle] { detail::resumeInline(handle); });
            } else {
                detail::resumeOn(nullptr, handle);
            }
        };
        if (executor_->tryPostWithDropHandler([handle] { detail::resumeInline(handle); }, dropped)) {
            return true; // nothing of this awaiter is touched now: the coroutine may already run there
        }
        refused_ = true;
        return false;
    }
    void await_resume() const {
        if (refused_) {
            throw CancellationError("the executor to hop onto takes no more work");
        }
    }

private:
    Executor* executor_;
    bool refused_ = false;
    /// Where the task was when it hopped (none: a plain thread, so the shared pool).
    std::optional<ExecutorRef> origin_;
};

/// `co_await hop(executor)` continues the current task on `executor` (no suspension when it already runs
/// there). The first statement of every actor method: `co_await hop(executor_)`. The task stays there until
/// it hops again or returns; its awaiter is then resumed back on the awaiter's own executor. An executor that
/// takes no more work (see Executor::tryPost), or drops the hop it took (see
/// Executor::tryPostWithDropHandler), leaves the task where it was: the co_await throws CancellationError
/// there, so the task unwinds and its awaiter learns it did not complete.
inline HopAwaiter hop(Executor& executor) noexcept {
    return HopAwaiter(executor);
}

/// `co_await onMain()` continues the current task on the main executor (throws std::logic_error when none is
/// installed).
inline HopAwaiter onMain() {
    return HopAwaiter(MainExecutor::get());
}

} // namespace qv
