/*
 * Drives a periodic tick as a chain of one-shot clock timers: each callback posts the tick to the
 * executor, then arms the next deadline. The state is shared, and callbacks and posted jobs hold
 * it weakly, so those still pending after the timer is destroyed find nothing to run.
 */
#include "platform/async/RepeatingTimer.h"

#include <stdexcept>

namespace qv {

struct RepeatingTimer::State {
    Executor* executor;
    Clock* clock;
    Clock::Duration interval;
    std::function<void()> tick;
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    Clock::TimerId timer = 0;
};

RepeatingTimer::RepeatingTimer(Executor& executor, Clock::Duration interval, std::function<void()> tick)
    : RepeatingTimer(executor, interval, std::move(tick), Clock::current()) {}

RepeatingTimer::RepeatingTimer(Executor& executor, Clock::Duration interval, std::function<void()> tick,
                               Clock& clock)
    : interval_(interval), state_(std::make_shared<State>()) {
    if (interval <= Clock::Duration::zero()) {
        throw std::invalid_argument("qv::RepeatingTimer: the interval must be positive");
    }
    state_->executor = &executor;
    state_->clock = &clock;
    state_->interval = interval;
    state_->tick = std::move(tick);
    arm(state_, clock.continuousNow() + interval);
}

RepeatingTimer::~RepeatingTimer() {
    cancel();
}

void RepeatingTimer::arm(const std::shared_ptr<State>& state, Clock::ContinuousTime deadline) {
    // Checking the flag and storing the id under one lock means cancel() either finds the new id
    // or stops this call before it schedules.
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_acquire)) {
        return;
    }
    std::weak_ptr<State> weak = state;
    state->timer = state->clock->scheduleAt(deadline, [weak, deadline] {
        auto strong = weak.lock();
        if (!strong || strong->cancelled.load(std::memory_order_acquire)) {
            return;
        }
        // The flag is checked again when the job runs, because cancel() may come while it waits in
        // the queue.
        strong->executor->post([weak] {
            auto current = weak.lock();
            if (current && !current->cancelled.load(std::memory_order_acquire)) {
                current->tick();
            }
        });
        auto next = deadline + strong->interval;
        const auto now = strong->clock->continuousNow();
        // Skips due times already past: with interval 10, deadline 100 and now 135, next goes from
        // 110 to 140, still on the original grid.
        while (next <= now) {
            next += strong->interval;
        }
        arm(strong, next);
    });
}

void RepeatingTimer::cancel() {
    Clock::TimerId timer = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        timer = state_->timer;
    }
    // Called with the mutex released; a callback already under way is stopped by the flag in
    // arm().
    state_->clock->cancelTimer(timer);
}

bool RepeatingTimer::isCancelled() const noexcept {
    return state_->cancelled.load(std::memory_order_acquire);
}

} // namespace qv
