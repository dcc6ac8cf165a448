#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <type_traits>

#include "platform/async/Task.h"
#include "platform/async/ThreadPool.h"

namespace qv {

namespace detail {

template <class F> struct BlockingAwaiter {
    using R = std::invoke_result_t<F&>;
    Executor* pool;
    F* fn;
    Result<R> result;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        Executor* home = currentExecutor();
        pool->post([this, handle, home] {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*fn)();
                    result.setValue();
                } else {
                    result.setValue((*fn)());
                }
            } catch (...) {
                result.setError(std::current_exception());
            }
            resumeOn(home, handle); // `this` may be gone after this line
        });
    }
    R await_resume() { return result.take(); }
};

template <class F> Task<std::invoke_result_t<F&>> runBlockingImpl(Executor* pool, F fn) {
    BlockingAwaiter<F> awaiter{pool, &fn, {}};
    co_return co_await awaiter;
}

} // namespace detail

/// Runs the blocking callable `fn` (SQLite, file I/O, a child process) on `pool` and resumes the awaiting
/// task on the executor it was running on (an actor's strand stays its strand). Returns fn's value or
/// rethrows its exception. `fn` runs even when the task is already cancelled and is never interrupted: check
/// cancellation around it where that matters. The form without a pool uses ThreadPool::io().
template <class F>
requires std::invocable<F&> Task<std::invoke_result_t<F&>> runBlocking(Executor& pool, F fn) {
    return detail::runBlockingImpl(&pool, std::move(fn));
}

template <class F>
requires std::invocable<F&> Task<std::invoke_result_t<F&>> runBlocking(F fn) {
    return detail::runBlockingImpl(&ThreadPool::io(), std::move(fn));
}

} // namespace qv
