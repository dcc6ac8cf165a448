#pragma once

#include <concepts>
#include <condition_variable>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/Cancellation.h"
#include "platform/async/Executor.h"
#include "platform/async/Report.h"
#include "platform/async/Task.h"
#include "platform/async/ThreadPool.h"

namespace qv {

namespace detail {

/// An eager-on-demand, self-destroying coroutine that roots a tree of tasks: it owns the root cancellation
/// state.
class RootCoroutine {
public:
    class promise_type : public PromiseBase {
    public:
        std::shared_ptr<CancellationState> ownedState_;
        RootCoroutine get_return_object() noexcept {
            return RootCoroutine(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); } // bodies catch everything
    };
    using Handle = std::coroutine_handle<promise_type>;

    explicit RootCoroutine(Handle handle) noexcept : handle_(handle) {}
    RootCoroutine(RootCoroutine&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    RootCoroutine(const RootCoroutine&) = delete;
    ~RootCoroutine() {
        if (handle_) {
            handle_.destroy(); // never started
        }
    }

    /// Gives the frame its cancellation state, then starts it: posted to `executor`, or inline when it is
    /// null.
    void start(std::shared_ptr<CancellationState> state, Executor* executor) && {
        auto handle = std::exchange(handle_, {});
        handle.promise().state_ = state.get();
        handle.promise().ownedState_ = std::move(state);
        if (executor != nullptr) {
            resumeOn(executor, handle);
        } else {
            resumeInline(handle);
        }
    }

private:
    Handle handle_;
};

template <class F> using TaskResultOf = typename std::invoke_result_t<F&>::ValueType;

/// Awaits the task `make()` returns and hands its outcome to `done` (called once, on the thread that finished
/// it). `make` lives in the root frame, so a lambda's captures live as long as the task.
template <class F, class Done> RootCoroutine runRoot(F make, Done done) {
    using T = TaskResultOf<F>;
    Result<T> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await make();
            result.setValue();
        } else {
            result.setValue(co_await make());
        }
    } catch (...) {
        result.setError(std::current_exception());
    }
    done(std::move(result));
}

/// Wraps a task into a callable returning it, so both forms go through runRoot.
template <class T> auto taskFactory(Task<T> task) {
    return [task = std::move(task)]() mutable {
        return std::move(task);
    };
}

template <class F>
concept TaskFactory = std::invocable<F&> && isTask<std::invoke_result_t<F&>>;

/// The shared state of a spawned task: its token, its outcome, and whoever waits for it.
///
/// A failure nobody can read any more (every handle dropped, none having read the outcome) is reported like
/// a detached task's: when the task ends with no handle left, or when the last handle goes after it ended.
template <class T> class SpawnState {
public:
    std::shared_ptr<CancellationState> token = std::make_shared<CancellationState>();

    void complete(Result<T> result) {
        std::vector<std::pair<Executor*, std::coroutine_handle<>>> waiters;
        bool unread = false;
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
            done_ = true;
            waiters.swap(waiters_);
            unread = abandoned_ && !read_ && result_.hasError();
        }
        doneChanged_.notify_all();
        for (auto& [executor, handle] : waiters) {
            resumeOn(executor, handle);
        }
        if (unread) {
            reportDetachedFailure(result_.error());
        }
    }

    /// The last handle is gone.
    void abandon() noexcept {
        std::exception_ptr unread;
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
            if (done_ && !read_) {
                unread = result_.error();
            }
        }
        if (unread) {
            reportDetachedFailure(unread);
        }
    }

    /// A handle is reading the outcome (get(), value()): its failure is no longer unseen.
    void markRead() {
        std::lock_guard lock(mutex_);
        read_ = true;
    }

    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }

    /// Registers a waiter; false when already done (do not suspend).
    bool addWaiter(Executor* executor, std::coroutine_handle<> handle) {
        std::lock_guard lock(mutex_);
        if (done_) {
            return false;
        }
        waiters_.emplace_back(executor, handle);
        return true;
    }

    void waitBlocking() {
        std::unique_lock lock(mutex_);
        doneChanged_.wait(lock, [this] { return done_; });
    }

    /// Only after done: the outcome never changes again.
    const Result<T>& result() const { return result_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable doneChanged_;
    bool done_ = false;
    bool abandoned_ = false;
    bool read_ = false;
    Result<T> result_;
    std::vector<std::pair<Executor*, std::coroutine_handle<>>> waiters_;
};

template <class T> struct SpawnWaitAwaiter {
    std::shared_ptr<SpawnState<T>> state;
    bool await_ready() const { return state->isDone(); }
    bool await_suspend(std::coroutine_handle<> handle) { return state->addWaiter(currentExecutor(), handle); }
    void await_resume() const noexcept {}
};

template <class T> Task<T> awaitSpawned(std::shared_ptr<SpawnState<T>> state) {
    state->markRead();
    SpawnWaitAwaiter<T> awaiter{state};
    co_await awaiter;
    co_return state->result().get();
}

/// What every copy of one TaskHandle shares; the last copy to go tells the state.
template <class T> struct SpawnHandleLink {
    std::shared_ptr<SpawnState<T>> state;
    explicit SpawnHandleLink(std::shared_ptr<SpawnState<T>> s) noexcept : state(std::move(s)) {}
    ~SpawnHandleLink() { state->abandon(); }
    SpawnHandleLink(const SpawnHandleLink&) = delete;
    SpawnHandleLink& operator=(const SpawnHandleLink&) = delete;
};

} // namespace detail

/// A handle on a spawned task. Copies share the task. Dropping every handle does not cancel the task; a
/// failure that no handle read before the last one was dropped is reported on stderr, like a detached task's
/// (cancellation stays silent).
///
/// - cancel(): cancels the task's token (cooperative: the task notices at checkCancelled(), sleepFor(), ...).
/// - value(): a Task that waits for the outcome and returns a copy of the value or rethrows the task's
///   exception; any number of waiters, before or after completion. Waiting does not end when the waiter is
///   cancelled.
/// - get(): blocks the calling thread for the outcome. Never call it on the executor the task needs to
///   finish.
template <class T> class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> state)
        : link_(std::make_shared<detail::SpawnHandleLink<T>>(std::move(state))) {}

    bool valid() const noexcept { return static_cast<bool>(link_); }
    void cancel() const {
        if (link_) {
            link_->state->token->cancel();
        }
    }
    bool isCancelled() const noexcept { return link_ && link_->state->token->isCancelled(); }
    bool isDone() const { return link_ && link_->state->isDone(); }
    CancellationToken token() const { return CancellationToken(link_ ? link_->state->token : nullptr); }

    Task<T> value() const { return detail::awaitSpawned<T>(checked()); }

    T get() const {
        const auto& state = checked();
        state->markRead();
        state->waitBlocking();
        return state->result().get();
    }

private:
    const std::shared_ptr<detail::SpawnState<T>>& checked() const {
        if (!link_) {
            throw std::logic_error("qv::TaskHandle: empty handle");
        }
        return link_->state;
    }

    std::shared_ptr<detail::SpawnHandleLink<T>> link_;
};

/// Starts a task on `executor` (posted, never inline) with a fresh root cancellation token: it does not
/// inherit the caller's cancellation. Returns a handle to cancel it or wait for its outcome.
///
/// The second form takes a callable returning a Task (a coroutine lambda); the callable is kept alive until
/// the task ends, so its captures are safe to use across awaits. Prefer it to passing `lambda()` directly,
/// whose captures die with the temporary lambda.
template <class T> TaskHandle<T> spawn(Executor& executor, Task<T> task) {
    auto state = std::make_shared<detail::SpawnState<T>>();
    detail::runRoot(detail::taskFactory(std::move(task)), [state](detail::Result<T> result) {
        state->complete(std::move(result));
    }).start(state->token, &executor);
    return TaskHandle<T>(state);
}

template <detail::TaskFactory F>
auto spawn(Executor& executor, F make) -> TaskHandle<detail::TaskResultOf<F>> {
    using T = detail::TaskResultOf<F>;
    auto state = std::make_shared<detail::SpawnState<T>>();
    detail::runRoot(std::move(make), [state](detail::Result<T> result) {
        state->complete(std::move(result));
    }).start(state->token, &executor);
    return TaskHandle<T>(state);
}

/// Fire and forget: an independent task bound to no actor, with a fresh root token (it inherits no
/// cancellation). Runs on `executor`, or on ThreadPool::shared() in the forms without one. A failure other
/// than cancellation is reported on stderr.
template <class T> void detach(Executor& executor, Task<T> task) {
    detail::runRoot(detail::taskFactory(std::move(task)), [](detail::Result<T> result) {
        if (result.hasError()) {
            detail::reportDetachedFailure(result.error());
        }
    }).start(std::make_shared<detail::CancellationState>(), &executor);
}

template <detail::TaskFactory F> void detach(Executor& executor, F make) {
    using T = detail::TaskResultOf<F>;
    detail::runRoot(std::move(make), [](detail::Result<T> result) {
        if (result.hasError()) {
            detail::reportDetachedFailure(result.error());
        }
    }).start(std::make_shared<detail::CancellationState>(), &executor);
}

template <class T> void detach(Task<T> task) {
    detach(ThreadPool::shared(), std::move(task));
}

template <detail::TaskFactory F> void detach(F make) {
    detach(ThreadPool::shared(), std::move(make));
}

/// A task that holds its owner weakly: when it starts, it locks `owner`; if the owner is gone it does
/// nothing, otherwise it runs `body(std::shared_ptr<Owner>)` (a callable returning Task<void>) with that
/// strong reference. The strong reference lives as long as `body`'s task: for long waits (sleeps in a loop),
/// take a weak_ptr instead and lock it again after each await.
template <class Owner, class Body>
requires std::invocable<Body&, std::shared_ptr<Owner>> TaskHandle<void>
spawnWeak(Executor& executor, std::weak_ptr<Owner> owner, Body body) {
    return spawn(executor, [owner = std::move(owner), body = std::move(body)]() mutable -> Task<void> {
        auto strong = owner.lock();
        if (!strong) {
            co_return;
        }
        co_await body(std::move(strong));
    });
}

/// The fire-and-forget form of spawnWeak (an independent task, no handle).
template <class Owner, class Body>
requires std::invocable<Body&, std::shared_ptr<Owner>>
void detachWeak(Executor& executor, std::weak_ptr<Owner> owner, Body body) {
    detach(executor, [owner = std::move(owner), body = std::move(body)]() mutable -> Task<void> {
        auto strong = owner.lock();
        if (!strong) {
            co_return;
        }
        co_await body(std::move(strong));
    });
}

} // namespace qv
