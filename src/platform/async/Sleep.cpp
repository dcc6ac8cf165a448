#include "platform/async/Sleep.h"

#include <atomic>
#include <memory>

namespace qv {

namespace {

/// Wakes a sleeping coroutine exactly once, from the timer or from cancellation, and only after await_suspend
/// has finished setting up (pending counts the set-up and the first wake).
struct SleepWake {
    std::coroutine_handle<> handle;
    Executor* executor = nullptr;
    std::atomic<bool> claimed{false};
    std::atomic<bool> cancelled{false};
    std::atomic<int> pending{2};

    void wake(bool byCancellation) {
        if (claimed.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        cancelled.store(byCancellation, std::memory_order_release);
        if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            detail::resumeOn(executor, handle);
        }
    }
};

class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Clock::ContinuousTime deadline) : clock_(clock), deadline_(deadline) {}

    bool await_ready() const { return isCancelled() || deadline_ <= clock_.continuousNow(); }

    bool await_suspend(std::coroutine_handle<> handle) {
        wake_ = std::make_shared<SleepWake>();
        wake_->handle = handle;
        wake_->executor = currentExecutor();
        timer_ = clock_.scheduleAt(deadline_, [wake = wake_] { wake->wake(false); });
        if (auto* state = detail::currentTaskState()) {
            registration_ = CancellationRegistration(state->shared_from_this(),
                                                     state->addHandler([wake = wake_] { wake->wake(true); }));
        }
        // Set-up done: if a wake came meanwhile we are the last one and continue without suspending.
        return wake_->pending.fetch_sub(1, std::memory_order_acq_rel) != 1;
    }

    void await_resume() {
        if (!wake_) {
            checkCancelled(); // did not suspend
            return;
        }
        registration_.reset();
        if (wake_->cancelled.load(std::memory_order_acquire)) {
            clock_.cancelTimer(timer_);
            throw CancellationError();
        }
    }

private:
    Clock& clock_;
    Clock::ContinuousTime deadline_;
    std::shared_ptr<SleepWake> wake_;
    Clock::TimerId timer_ = 0;
    CancellationRegistration registration_;
};

} // namespace

// Awaiters are named locals throughout the kit: g++ 12 mis-copies some temporaries of a co_await expression.
Task<void> sleepUntil(Clock& clock, Clock::ContinuousTime deadline) {
    SleepAwaiter awaiter(clock, deadline);
    co_await awaiter;
}

Task<void> sleepFor(Clock& clock, Clock::Duration duration) {
    SleepAwaiter awaiter(clock, clock.continuousNow() + duration);
    co_await awaiter;
}

Task<void> sleepFor(Clock::Duration duration) {
    auto& clock = Clock::current();
    SleepAwaiter awaiter(clock, clock.continuousNow() + duration);
    co_await awaiter;
}

} // namespace qv
