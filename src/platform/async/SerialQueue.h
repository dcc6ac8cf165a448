#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"

namespace qv {

/// A dispatch-style serial queue with its own thread, for code written against labelled queues (recorders,
/// capture sources, the remote-log queue).
///
/// Contract:
/// - async() work runs one job at a time, in submission order, on the queue's thread, which is named after
///   the label (its first 15 characters: the pthread limit). The thread starts with the first job and ends
///   after `idleLifetime` without one; the next job starts it again. It is also an Executor (post == async),
///   so tasks can hop onto it.
/// - sync(fn) runs fn on the queue after the work already queued, blocks until it finished, and returns its
///   value or rethrows its exception. Called from the queue's own thread it runs fn inline at once (where a
///   dispatch queue would deadlock); never call sync() from two queues onto each other.
/// - asyncAfter(delay, fn) queues fn once `delay` of continuous time passed on the queue's clock
///   (Clock::current() when the queue was made; a ManualClock in tests).
/// - An exception escaping async or asyncAfter work is reported on stderr and swallowed.
/// - The destructor runs the work already queued, drops pending asyncAfter work, and joins the thread.
///   Destroyed from its own thread (from inside its work), it detaches instead: the work already queued still
///   runs there, and what it posts back to the queue is dropped.
class SerialQueue : public Executor {
public:
    explicit SerialQueue(std::string label);
    SerialQueue(std::string label, Clock& clock);
    SerialQueue(std::string label, Clock& clock, std::chrono::milliseconds idleLifetime);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }

    void async(std::function<void()> work);
    void post(std::function<void()> work) override { async(std::move(work)); }
    bool isCurrent() const noexcept override;
    void asyncAfter(Clock::Duration delay, std::function<void()> work);

    template <class F> std::invoke_result_t<F&> sync(F work) {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) {
            return work();
        }
        std::mutex mutex;
        std::condition_variable doneChanged;
        bool done = false;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value{};
        async([&] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                } else {
                    value.emplace(work());
                }
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(mutex);
            done = true;
            doneChanged.notify_one();
        });
        std::unique_lock lock(mutex);
        doneChanged.wait(lock, [&] { return done; });
        if (error) {
            std::rethrow_exception(error);
        }
        if constexpr (!std::is_void_v<R>) {
            return std::move(*value);
        }
    }

private:
    struct State;

    std::string label_;
    Clock& clock_;
    std::shared_ptr<State> state_;
};

} // namespace qv
