#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/Cancellation.h"
#include "platform/async/Executor.h"
#include "platform/async/ThreadPool.h"

namespace qv {

template <class T = void> class Task;

namespace detail {

[[noreturn]] void throwResultNotReadable(bool taken);

/// The outcome of an operation: nothing yet, a value, or an exception.
template <class T> class Result {
public:
    template <class U> void setValue(U&& value) { storage_.template emplace<1>(std::forward<U>(value)); }
    void setError(std::exception_ptr error) noexcept { storage_.template emplace<2>(std::move(error)); }
    bool hasValue() const noexcept { return storage_.index() == 1; }
    bool hasError() const noexcept { return storage_.index() == 2; }
    bool ready() const noexcept { return hasValue() || hasError(); }
    std::exception_ptr error() const { return hasError() ? std::get<2>(storage_) : nullptr; }
    /// Moves the value out or rethrows the exception, once: a second take() throws std::logic_error.
    T take() {
        if (hasError()) {
            auto error = std::get<2>(std::move(storage_));
            storage_.template emplace<3>();
            std::rethrow_exception(std::move(error));
        }
        if (!hasValue()) {
            throwResultNotReadable(storage_.index() == 3);
        }
        T value = std::get<1>(std::move(storage_));
        storage_.template emplace<3>();
        return value;
    }
    /// Copies the value out or rethrows the exception.
    T get() const {
        if (hasError()) {
            std::rethrow_exception(std::get<2>(storage_));
        }
        if (!hasValue()) {
            throwResultNotReadable(storage_.index() == 3);
        }
        return std::get<1>(storage_);
    }

private:
    struct Taken {};
    std::variant<std::monostate, T, std::exception_ptr, Taken> storage_;
};

template <> class Result<void> {
public:
    void setValue() noexcept { state_ = 1; }
    void setError(std::exception_ptr error) noexcept {
        error_ = std::move(error);
        state_ = 2;
    }
    bool hasValue() const noexcept { return state_ == 1; }
    bool hasError() const noexcept { return state_ == 2; }
    bool ready() const noexcept { return state_ == 1 || state_ == 2; }
    std::exception_ptr error() const { return hasError() ? error_ : nullptr; }
    /// Once, like Result<T>::take().
    void take() {
        const int state = std::exchange(state_, kTaken);
        if (state == 2) {
            std::rethrow_exception(std::exchange(error_, nullptr));
        }
        if (state != 1) {
            state_ = state;
            throwResultNotReadable(state == kTaken);
        }
    }
    void get() const {
        if (state_ == 2) {
            std::rethrow_exception(error_);
        }
        if (state_ != 1) {
            throwResultNotReadable(state_ == kTaken);
        }
    }

private:
    static constexpr int kTaken = 3;
    int state_ = 0;
    std::exception_ptr error_;
};

/// Runs `handle` on this thread now; the caller's task context is kept intact around it. Every resumption in
/// the kit goes through here: it is the trampoline that runs the chain of transfers (see transferTo) in a
/// loop.
void resumeInline(std::coroutine_handle<> handle);

/// Continues with `next` once the current coroutine has suspended: returns std::noop_coroutine() for
/// await_suspend to return, and the enclosing resumeInline loop resumes `next`. Symmetric transfer without
/// relying on the compiler's tail call (which unoptimised and sanitizer builds do not make), so a chain of
/// awaits that complete synchronously runs in constant stack in every build.
std::coroutine_handle<> transferTo(std::coroutine_handle<> next) noexcept;

/// Resumes `handle` by posting it to `executor`, the executor the suspended code ran on, as captured by
/// currentExecutor() when it suspended; null (it ran on no executor) posts it to ThreadPool::shared(), never
/// inline on the waker's thread (see "No current executor" in Async.h). Every resumption in the kit goes
/// through here, so a coroutine continues where it was suspended. A custom awaiter (an I/O completion) must
/// resume through resumeOn as well, never by calling handle.resume() itself: a bare resume() made inside
/// another coroutine's body bypasses the trampoline.
void resumeOn(Executor* executor, std::coroutine_handle<> handle);

/// Hand-off between a suspending awaiter and the one party that wakes it: the coroutine resumes exactly once,
/// and only after both await_suspend has finished its set-up and the waker has arrived. Lets a waker on
/// another thread (or an inline one) fire while await_suspend is still registering things.
class ResumeGate {
public:
    void prepare(std::coroutine_handle<> handle, Executor* executor) noexcept {
        handle_ = handle;
        executor_ = executor;
    }
    /// The last line of await_suspend: `return gate.finishSetup();` (false: the wake already came, do not
    /// suspend).
    bool finishSetup() noexcept { return pending_.fetch_sub(1, std::memory_order_acq_rel) != 1; }
    /// Called once by the single waker. Does not touch the gate after the coroutine may have resumed.
    void wake() {
        auto handle = handle_;
        auto* executor = executor_;
        if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            resumeOn(executor, handle);
        }
    }

private:
    std::coroutine_handle<> handle_;
    Executor* executor_ = nullptr;
    std::atomic<int> pending_{2};
};

template <class A> decltype(auto) getAwaiter(A&& awaitable) {
    if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
        return std::forward<A>(awaitable).operator co_await();
    } else if constexpr (requires { operator co_await(std::forward<A>(awaitable)); }) {
        return operator co_await(std::forward<A>(awaitable));
    } else {
        return std::forward<A>(awaitable);
    }
}

/// Base of every promise in the kit: carries the task's cancellation state and keeps the thread's current
/// task context right on every resume (each co_await goes through await_transform).
class PromiseBase {
public:
    CancellationState* state_ = nullptr;

    template <class Awaiter> struct ContextAwaiter {
        Awaiter inner;
        PromiseBase* promise;
        bool await_ready() { return inner.await_ready(); }
        template <class Handle> decltype(auto) await_suspend(Handle handle) {
            return inner.await_suspend(handle);
        }
        decltype(auto) await_resume() {
            setCurrentTaskState(promise->state_);
            return inner.await_resume();
        }
    };

    template <class A> auto await_transform(A&& awaitable) {
        using Awaiter = decltype(getAwaiter(std::forward<A>(awaitable)));
        return ContextAwaiter<Awaiter>{getAwaiter(std::forward<A>(awaitable)), this};
    }

    /// Lazy start; the first resume installs the task context.
    struct InitialAwaiter {
        PromiseBase* promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const noexcept { setCurrentTaskState(promise->state_); }
    };
    InitialAwaiter initial_suspend() noexcept { return {this}; }
};

template <class T> class TaskPromise;

template <class T> class TaskPromiseBase : public PromiseBase {
public:
    std::coroutine_handle<> continuation_;
    Executor* continuationExecutor_ = nullptr;
    Result<T> result_;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) const noexcept {
            auto& promise = handle.promise();
            auto continuation = promise.continuation_;
            if (!continuation) {
                return std::noop_coroutine();
            }
            Executor* target = promise.continuationExecutor_;
            Executor* current = currentExecutor();
            if (target == nullptr && current != nullptr) {
                target = &ThreadPool::shared(); // an awaiter on no executor continues on the shared pool
            }
            if (target == current) {
                return transferTo(continuation); // same executor, or a chain that never left its plain thread
            }
            // Resume the awaiting task on its own executor (an actor's strand stays its own).
            target->post([continuation] { resumeInline(continuation); });
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { result_.setError(std::current_exception()); }
};

template <class T> class TaskPromise : public TaskPromiseBase<T> {
public:
    Task<T> get_return_object() noexcept;
    template <class U = T>
    requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) { this->result_.setValue(std::forward<U>(value)); }
};

template <> class TaskPromise<void> : public TaskPromiseBase<void> {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept { result_.setValue(); }
};

template <class X> struct IsTask : std::false_type {};
template <class X> struct IsTask<Task<X>> : std::true_type {};

} // namespace detail

/// A lazy coroutine producing a T (or void) or an exception.
///
/// Contract:
/// - Nothing runs until the task is awaited (`co_await std::move(task)`) or started by
///   spawn/detach/syncWait/race/whenAll. Move-only; awaited at most once: only an rvalue can be awaited, and
///   awaiting the same task again throws std::logic_error. Destroying a task that never started destroys its
///   frame.
/// - An exception escaping the body is rethrown to the awaiter.
/// - An awaited task starts inline on the awaiter's thread and shares the awaiter's cancellation token.
/// - Executor affinity: when the task finishes on another executor than the one its awaiter was running on
///   (it hopped to an actor, a pool, ...), the awaiter is posted back to its own executor. An awaiter on no
///   executor continues on the shared pool, or inline when the task never left its thread.
/// - Starting and completing go through a trampoline (symmetric transfer), so long chains of synchronously
///   completing awaits, or deep recursion of awaits, use constant stack.
/// - Coroutine parameters are taken by value: a reference parameter dangles once the caller's expression
///   ends.
/// - g++ 12 mis-copies a braced aggregate temporary with non-trivial members (`co_await f(Options{"name"})`)
///   that appears inside a co_await expression: name such a value in a local first (`Options
///   options{"name"};`).
template <class T> class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;
    using ValueType = T;

    Task() noexcept = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) {
                handle_.destroy();
            }
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) {
            handle_.destroy();
        }
    }

    /// False for a default-constructed or moved-from task.
    bool valid() const noexcept { return static_cast<bool>(handle_); }

    struct Awaiter {
        Handle handle;
        bool await_ready() const noexcept { return !handle || handle.done(); }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            auto& promise = handle.promise();
            promise.continuation_ = awaiting;
            promise.continuationExecutor_ = currentExecutor();
            promise.state_ = detail::currentTaskState();
            return detail::transferTo(handle);
        }
        T await_resume() {
            if (!handle) {
                throw std::logic_error("qv::Task: awaiting an empty task");
            }
            return handle.promise().result_.take();
        }
    };

    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    /// Gives up ownership of the frame (used by the kit's starters).
    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    Handle handle_;
};

namespace detail {
template <class T> Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
} // namespace detail

/// True for Task<X>.
template <class X> inline constexpr bool isTask = detail::IsTask<std::remove_cvref_t<X>>::value;

} // namespace qv
