#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/async/Cancellation.h"
#include "platform/async/Clock.h"
#include "platform/async/Sleep.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"

namespace qv {

/// Thrown by withTimeout when the time limit passed first.
class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(Clock::Duration limit)
        : std::runtime_error(
              "operation timed out after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms"),
          limit_(limit) {}
    Clock::Duration limit() const noexcept { return limit_; }

private:
    Clock::Duration limit_;
};

namespace detail {

enum class GroupMode {
    race,   // the first child to finish decides; the rest are cancelled
    whenAll // every child must succeed; the first failure cancels the rest
};

/// Children running concurrently under child tokens of the awaiting task; the awaiter resumes once all ended.
template <class T> class ChildGroup : public std::enable_shared_from_this<ChildGroup<T>> {
public:
    ChildGroup(GroupMode mode, std::size_t count) : mode_(mode), results_(count), remaining_(count + 1) {}

    /// Starts every child: posted to the awaiting task's executor, or inline when there is none.
    void start(std::vector<Task<T>>& tasks, CancellationState* parent) {
        auto parentShared = parent != nullptr ? parent->shared_from_this() : nullptr;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            tokens_.push_back(CancellationState::makeChild(parentShared));
        }
        auto* executor = currentExecutor();
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            runRoot(taskFactory(std::move(tasks[i])), [self = this->shared_from_this(), i](Result<T> result) {
                self->childDone(i, std::move(result));
            }).start(tokens_[i], executor);
        }
    }

    ResumeGate& gate() { return gate_; }

    /// Counts the set-up as one arrival (the awaiter's finishSetup does the rest).
    bool setupDone() {
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            gate_.wake();
        }
        return gate_.finishSetup();
    }

    /// The index of the deciding child (race) or the first failed child (whenAll), if any.
    std::optional<std::size_t> decider() const {
        std::lock_guard lock(mutex_);
        return decider_;
    }
    Result<T>& result(std::size_t i) { return results_[i]; }

private:
    void childDone(std::size_t i, Result<T> result) {
        bool cancelOthers = false;
        {
            std::lock_guard lock(mutex_);
            const bool decides = mode_ == GroupMode::race || result.hasError();
            if (decides && !decider_) {
                decider_ = i;
                cancelOthers = true;
            }
            results_[i] = std::move(result);
        }
        if (cancelOthers) {
            for (std::size_t j = 0; j < tokens_.size(); ++j) {
                if (j != i) {
                    tokens_[j]->cancel();
                }
            }
        }
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            gate_.wake();
        }
    }

    GroupMode mode_;
    mutable std::mutex mutex_;
    std::optional<std::size_t> decider_;
    std::vector<Result<T>> results_;
    std::vector<std::shared_ptr<CancellationState>> tokens_;
    std::atomic<std::size_t> remaining_;
    ResumeGate gate_;
};

template <class T> struct ChildGroupAwaiter {
    std::shared_ptr<ChildGroup<T>> group;
    std::vector<Task<T>>* tasks;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        group->gate().prepare(handle, currentExecutor());
        group->start(*tasks, currentTaskState());
        return group->setupDone();
    }
    void await_resume() const noexcept {}
};

template <class T> Task<T> timeoutAfter(Clock* clock, Clock::Duration limit) {
    co_await sleepFor(*clock, limit);
    throw TimeoutError(limit);
}

template <class X> Task<void> storeInto(Task<X> task, std::optional<X>* slot) {
    slot->emplace(co_await std::move(task));
}

} // namespace detail

/// Runs the tasks concurrently as children of the current task; the first to finish decides: its value is
/// returned or its exception rethrown. The others are cancelled and awaited before race returns, so nothing
/// outlives it. Children start on the current executor (posted; inline when there is none) under child tokens
/// of the current task: cancelling the caller cancels them all. Throws std::invalid_argument for no tasks.
template <class T> Task<T> race(std::vector<Task<T>> tasks) {
    if (tasks.empty()) {
        throw std::invalid_argument("qv::race: no tasks");
    }
    auto group = std::make_shared<detail::ChildGroup<T>>(detail::GroupMode::race, tasks.size());
    detail::ChildGroupAwaiter<T> awaiter{group, &tasks};
    co_await awaiter;
    co_return group->result(*group->decider()).take();
}

template <class T> Task<T> race(Task<T> first, Task<T> second) {
    std::vector<Task<T>> tasks;
    tasks.push_back(std::move(first));
    tasks.push_back(std::move(second));
    return race(std::move(tasks));
}

/// Runs the tasks concurrently as children of the current task and returns every value, in the order given.
/// The first failure cancels the others; once all ended its exception is rethrown. Starts children like race.
template <class T>
requires(!std::is_void_v<T>) Task<std::vector<T>> whenAll(std::vector<Task<T>> tasks) {
    auto group = std::make_shared<detail::ChildGroup<T>>(detail::GroupMode::whenAll, tasks.size());
    detail::ChildGroupAwaiter<T> awaiter{group, &tasks};
    co_await awaiter;
    if (auto failed = group->decider()) {
        group->result(*failed).take();
    }
    std::vector<T> values;
    values.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        values.push_back(group->result(i).take());
    }
    co_return values;
}

inline Task<void> whenAll(std::vector<Task<void>> tasks) {
    auto group = std::make_shared<detail::ChildGroup<void>>(detail::GroupMode::whenAll, tasks.size());
    detail::ChildGroupAwaiter<void> awaiter{group, &tasks};
    co_await awaiter;
    if (auto failed = group->decider()) {
        group->result(*failed).take();
    }
}

/// whenAll over tasks of different value types; returns their values as a tuple.
template <class... Ts>
requires(sizeof...(Ts) >= 2 &&
         (!std::is_void_v<Ts> && ...)) Task<std::tuple<Ts...>> whenAll(Task<Ts>... tasks) {
    std::tuple<std::optional<Ts>...> slots;
    std::vector<Task<void>> wrapped;
    std::apply([&](auto&... slot) { (wrapped.push_back(detail::storeInto(std::move(tasks), &slot)), ...); },
               slots);
    co_await whenAll(std::move(wrapped));
    co_return std::apply([](auto&... slot) { return std::tuple<Ts...>(std::move(*slot)...); }, slots);
}

/// Runs `task` with a time limit of continuous time on `clock` (Clock::current() in the first form). When the
/// limit passes first, the task is cancelled, awaited, and TimeoutError is thrown; otherwise its value or
/// exception wins. A task that ignores cancellation delays the TimeoutError until it ends.
template <class T> Task<T> withTimeout(Clock& clock, Clock::Duration limit, Task<T> task) {
    co_return co_await race(std::move(task), detail::timeoutAfter<T>(&clock, limit));
}

template <class T> Task<T> withTimeout(Clock::Duration limit, Task<T> task) {
    return withTimeout(Clock::current(), limit, std::move(task));
}

/// Runs `operation`; if the current task is cancelled meanwhile, `onCancel` runs at once on the cancelling
/// thread (inline before `operation` when the task is already cancelled). Bridges cancellation into callback
/// APIs (cancel a transfer, resume a Continuation with CancellationError). onCancel must be quick and
/// thread-safe; it never runs after withCancellationHandler's task has finished.
template <class T> Task<T> withCancellationHandler(Task<T> operation, std::function<void()> onCancel) {
    CancellationRegistration registration;
    if (auto* state = detail::currentTaskState()) {
        registration =
            CancellationRegistration(state->shared_from_this(), state->addHandler(std::move(onCancel)));
    }
    co_return co_await std::move(operation);
}

} // namespace qv
