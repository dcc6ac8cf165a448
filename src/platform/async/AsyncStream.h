#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/async/Cancellation.h"
#include "platform/async/Task.h"

namespace qv {

/// How an AsyncStream buffers values nobody is waiting for.
struct StreamBuffering {
    /// Keeps every value.
    static StreamBuffering unbounded() noexcept { return StreamBuffering{false, 0}; }
    /// Keeps only the newest `limit` values: a yield into a full buffer drops the oldest. With 0, a value is
    /// kept only when the consumer is already waiting for it.
    static StreamBuffering newest(std::size_t limit) noexcept { return StreamBuffering{true, limit}; }

    bool bounded;
    std::size_t limit;
};

/// Why an AsyncStream ended, as told to its onTermination callback.
enum class StreamTermination { finished, cancelled };

/// A stream of values from producers to one consumer task.
///
/// Contract:
/// - Copies share one stream. Producer side (any thread): yield(value), finish(). Consumer side: one task at
///   a time does `while (auto value = co_await stream.next())`; next() returns std::nullopt once the stream
///   is finished and its buffer drained. A second concurrent next() throws std::logic_error.
/// - Values are delivered in yield order, subject to the buffering policy.
/// - A consumer cancelled while waiting in next() (or calling next() when cancelled) gets CancellationError;
///   that terminates the stream: buffered values are dropped and later yields are refused.
/// - onTermination runs once, outside the stream's lock, on the thread that ended it: finish() (finished),
///   the consumer's cancellation (cancelled), or the last copy going away before either (cancelled). Set it
///   before producing.
/// - The consumer resumes on the executor it awaited on.
template <class T> class AsyncStream {
public:
    explicit AsyncStream(StreamBuffering buffering = StreamBuffering::unbounded())
        : state_(std::make_shared<State>(buffering)) {}

    /// Delivers or buffers `value`; false when the stream has already been finished or cancelled (value
    /// dropped).
    bool yield(T value) const { return state_->yield(std::move(value)); }
    /// Ends the stream after the values already buffered. Idempotent.
    void finish() const { state_->terminate(StreamTermination::finished); }
    bool isTerminated() const { return state_->isTerminated(); }
    void onTermination(std::function<void(StreamTermination)> callback) const {
        state_->setOnTermination(std::move(callback));
    }
    /// Number of buffered values.
    std::size_t buffered() const { return state_->buffered(); }

    /// The next value, or std::nullopt at the end of the stream.
    Task<std::optional<T>> next() const { return nextImpl(state_); }

private:
    class State;

    struct NextAwaiter {
        explicit NextAwaiter(State* s) noexcept : state(s) {}
        State* state;
        std::optional<T> value;
        bool cancelled = false;
        bool suspended = false;
        detail::ResumeGate gate;
        CancellationRegistration registration;

        bool await_ready() {
            if (isCancelled()) {
                cancelled = true;
                return true;
            }
            return state->tryTake(value);
        }
        bool await_suspend(std::coroutine_handle<> handle) {
            gate.prepare(handle, currentExecutor());
            suspended = true;
            if (!state->park(this)) {
                gate.wake(); // a value or the end arrived meanwhile: take it on resume
            } else if (auto* task = detail::currentTaskState()) {
                registration = CancellationRegistration(
                    task->shared_from_this(), task->addHandler([this, s = state] { s->cancelWaiter(this); }));
            }
            return gate.finishSetup();
        }
        std::optional<T> await_resume() {
            registration.reset();
            if (suspended && !cancelled && !value) {
                state->tryTake(value); // woken because of data that arrived during set-up
            }
            if (cancelled) {
                state->terminate(StreamTermination::cancelled);
                throw CancellationError();
            }
            return std::move(value);
        }
    };

    class State {
    public:
        explicit State(StreamBuffering buffering) : buffering_(buffering) {}
        ~State() {
            if (!terminated_ && onTermination_) {
                onTermination_(StreamTermination::cancelled);
            }
        }

        bool yield(T value) {
            NextAwaiter* waiter = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (terminated_) {
                    return false;
                }
                if (waiter_ != nullptr) {
                    waiter = std::exchange(waiter_, nullptr);
                    waiter->value.emplace(std::move(value));
                } else if (!buffering_.bounded) {
                    buffer_.push_back(std::move(value));
                } else if (buffering_.limit > 0) {
                    if (buffer_.size() == buffering_.limit) {
                        buffer_.pop_front();
                    }
                    buffer_.push_back(std::move(value));
                }
            }
            if (waiter != nullptr) {
                waiter->gate.wake();
            }
            return true;
        }

        void terminate(StreamTermination reason) {
            NextAwaiter* waiter = nullptr;
            std::function<void(StreamTermination)> callback;
            {
                std::lock_guard lock(mutex_);
                if (terminated_) {
                    return;
                }
                terminated_ = true;
                if (reason == StreamTermination::cancelled) {
                    buffer_.clear();
                }
                waiter = std::exchange(waiter_, nullptr); // wakes with no value: the end
                callback = std::move(onTermination_);
                onTermination_ = nullptr;
            }
            if (callback) {
                callback(reason);
            }
            if (waiter != nullptr) {
                waiter->gate.wake();
            }
        }

        /// Consumer's cancellation handler: wakes the waiter as cancelled unless a producer already woke it.
        void cancelWaiter(NextAwaiter* awaiter) {
            {
                std::lock_guard lock(mutex_);
                if (waiter_ != awaiter) {
                    return;
                }
                waiter_ = nullptr;
                awaiter->cancelled = true;
            }
            awaiter->gate.wake();
        }

        bool tryTake(std::optional<T>& out) {
            std::lock_guard lock(mutex_);
            if (!buffer_.empty()) {
                out.emplace(std::move(buffer_.front()));
                buffer_.pop_front();
                return true;
            }
            return terminated_;
        }

        /// Registers the waiting consumer; false when a value or the end is already there.
        bool park(NextAwaiter* awaiter) {
            std::lock_guard lock(mutex_);
            if (!buffer_.empty() || terminated_) {
                return false;
            }
            if (waiter_ != nullptr) {
                throw std::logic_error("qv::AsyncStream: next() awaited by two consumers at once");
            }
            waiter_ = awaiter;
            return true;
        }

        bool isTerminated() const {
            std::lock_guard lock(mutex_);
            return terminated_;
        }
        std::size_t buffered() const {
            std::lock_guard lock(mutex_);
            return buffer_.size();
        }
        void setOnTermination(std::function<void(StreamTermination)> callback) {
            std::lock_guard lock(mutex_);
            onTermination_ = std::move(callback);
        }

    private:
        mutable std::mutex mutex_;
        StreamBuffering buffering_;
        std::deque<T> buffer_;
        bool terminated_ = false;
        NextAwaiter* waiter_ = nullptr;
        std::function<void(StreamTermination)> onTermination_;
    };

    static Task<std::optional<T>> nextImpl(std::shared_ptr<State> state) {
        NextAwaiter awaiter(state.get());
        co_return co_await awaiter;
    }

    std::shared_ptr<State> state_;
};

} // namespace qv
