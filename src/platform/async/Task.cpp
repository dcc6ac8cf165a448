#include "platform/async/Task.h"

namespace qv::detail {

namespace {
// Out of line on purpose: a coroutine may resume on another thread, and an inlined thread_local address could
// be cached across the suspension.
thread_local std::coroutine_handle<> tlsNext;
thread_local int tlsLoopDepth = 0;
} // namespace

std::coroutine_handle<> transferTo(std::coroutine_handle<> next) noexcept {
    if (tlsLoopDepth == 0) {
        return next; // resumed by someone else's resume(): plain symmetric transfer
    }
    tlsNext = next;
    return std::noop_coroutine();
}

void resumeInline(std::coroutine_handle<> handle) {
    auto* saved = currentTaskState();
    // A nested loop (a coroutine body resuming another one inline) must not steal its caller's pending
    // transfer.
    auto outer = std::exchange(tlsNext, {});
    ++tlsLoopDepth;
    handle.resume();
    while (auto next = std::exchange(tlsNext, {})) {
        next.resume();
    }
    --tlsLoopDepth;
    tlsNext = outer;
    setCurrentTaskState(saved);
}

void resumeOn(Executor* executor, std::coroutine_handle<> handle) {
    if (executor == nullptr) {
        executor = &ThreadPool::shared();
    }
    executor->post([handle] { resumeInline(handle); });
}

void throwResultNotReadable(bool taken) {
    if (taken) {
        throw std::logic_error("qv: result read twice (a task awaited twice?)");
    }
    throw std::logic_error("qv: result read before it was set");
}

} // namespace qv::detail
