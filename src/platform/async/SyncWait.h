#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/async/Spawn.h"
#include "platform/async/Task.h"

namespace qv {

namespace detail {

/// The executor of one syncWait call: work posted to it runs on the waiting thread.
class BlockingLoop : public Executor {
public:
    void post(std::function<void()> fn) override;
    void stop();
    /// Runs posted work on the calling thread until stop().
    void run();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopped_ = false;
};

} // namespace detail

/// Runs `task` to completion, blocking the calling thread, and returns its value or rethrows its exception.
///
/// The task starts inline on the calling thread with a fresh root cancellation token; the calling thread is
/// its executor for the call (a task that hops elsewhere is resumed back here when it returns). For tests,
/// for main(), and for synchronous APIs over async code. Never call it on an executor the task needs (an
/// actor's strand it hops to, a ManualExecutor nobody pumps meanwhile): that deadlocks. Do not spawn onto
/// currentExecutor() from inside it: that executor ends with the call.
template <class T> T syncWait(Task<T> task) {
    detail::BlockingLoop loop;
    detail::Result<T> outcome;
    {
        ExecutorScope scope(&loop);
        detail::runRoot(detail::taskFactory(std::move(task)), [&outcome, &loop](detail::Result<T> result) {
            outcome = std::move(result);
            loop.stop();
        }).start(std::make_shared<detail::CancellationState>(), nullptr);
    }
    loop.run();
    return outcome.take();
}

/// syncWait over a callable returning a Task (a coroutine lambda), kept alive until the task ends.
template <detail::TaskFactory F> detail::TaskResultOf<F> syncWait(F make) {
    using T = detail::TaskResultOf<F>;
    detail::BlockingLoop loop;
    detail::Result<T> outcome;
    {
        ExecutorScope scope(&loop);
        detail::runRoot(std::move(make), [&outcome, &loop](detail::Result<T> result) {
            outcome = std::move(result);
            loop.stop();
        }).start(std::make_shared<detail::CancellationState>(), nullptr);
    }
    loop.run();
    return outcome.take();
}

} // namespace qv
