#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"

namespace qv {

/// Calls `tick` on `executor` every `interval` of continuous time on `clock`, starting one interval after
/// construction, until cancelled or destroyed.
///
/// Contract:
/// - Fixed rate: tick n is due at start + n * interval. When ticks fall behind (a busy executor, a big
///   ManualClock step), missed ticks are not replayed one after another: the next one is the first due time
///   still ahead. ManualClock::advance(k * interval) fires k ticks, as real time would.
/// - cancel() (also run by the destructor) stops the timer: no tick fires after it, and a tick already posted
///   to the executor is skipped. A tick running at that moment on another thread may finish; cancel from the
///   timer's own executor (the usual case for an actor) and no tick runs after cancel() returns.
/// - The executor and clock must outlive the timer.
class RepeatingTimer {
public:
    RepeatingTimer(Executor& executor, Clock::Duration interval, std::function<void()> tick);
    RepeatingTimer(Executor& executor, Clock::Duration interval, std::function<void()> tick, Clock& clock);
    ~RepeatingTimer();
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();
    bool isCancelled() const noexcept;
    Clock::Duration interval() const noexcept { return interval_; }

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state, Clock::ContinuousTime deadline);

    Clock::Duration interval_;
    std::shared_ptr<State> state_;
};

} // namespace qv
