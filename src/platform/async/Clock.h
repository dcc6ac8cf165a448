#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qv {

class ManualExecutor;

/// std::chrono clock over CLOCK_BOOTTIME: monotonic, and it keeps counting while the machine sleeps.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

/// The source of time and timers. Every time rule (time-outs, back-offs, watchdogs, sleeps) reads a Clock, so
/// tests can drive it with a ManualClock.
///
/// Three timelines:
/// - wall time (`std::chrono::system_clock::time_point`): dates shown, stored and sent; it may jump.
/// - host time (CLOCK_MONOTONIC as `std::chrono::steady_clock::time_point`): media timestamps; stops during
///   sleep.
/// - continuous time (CLOCK_BOOTTIME as BootClock::time_point): intervals that must include time asleep.
///   Timers and sleeps are measured on it.
///
/// Timers: scheduleAt() runs `onFire` once when continuous time reaches `deadline`, on the clock's timer
/// thread (the system clock) or inside ManualClock::advance(). onFire must be short and must not block: it
/// normally posts to an executor. Timers due at the same deadline fire in scheduling order.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using WallTime = std::chrono::system_clock::time_point;
    using HostTime = std::chrono::steady_clock::time_point;
    using ContinuousTime = BootClock::time_point;
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    virtual WallTime wallNow() const = 0;
    virtual HostTime hostNow() const = 0;
    virtual ContinuousTime continuousNow() const = 0;

    /// Never returns 0.
    virtual TimerId scheduleAt(ContinuousTime deadline, std::function<void()> onFire) = 0;
    TimerId scheduleAfter(Duration delay, std::function<void()> onFire) {
        return scheduleAt(continuousNow() + delay, std::move(onFire));
    }
    /// True when the timer was removed before firing. Once it returns, onFire is not running on another
    /// thread and will not run (called from inside onFire itself, it just returns false).
    virtual bool cancelTimer(TimerId id) = 0;

    /// The real clocks; its timer thread ("qv.timer") waits on a CLOCK_BOOTTIME timerfd.
    static Clock& system();
    /// The process-wide clock that sleepFor(d), SerialQueue and RepeatingTimer use by default: system()
    /// unless a Clock::Scope installed another.
    static Clock& current() noexcept;

    /// Installs `clock` as the current clock for the scope's life (tests: a ManualClock), then restores the
    /// previous.
    class Scope {
    public:
        explicit Scope(Clock& clock) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Clock* previous_;
    };
};

/// Converts seconds given as a double ("5.0 s") to a Clock::Duration, rounding to nanoseconds.
inline Clock::Duration secondsToDuration(double seconds) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

namespace detail {

/// Ordered timer list shared by the clocks: (deadline, sequence) order, cancellation that waits for a firing
/// in progress on another thread.
class TimerQueue {
public:
    Clock::TimerId add(Clock::ContinuousTime deadline, std::function<void()> onFire, bool* becameEarliest);
    bool cancel(Clock::TimerId id);
    /// Fires the earliest timer if due at `now`; returns false when none is due.
    bool fireOneDue(Clock::ContinuousTime now);
    /// Earliest deadline, if any.
    bool earliest(Clock::ContinuousTime* deadline) const;
    std::size_t size() const;

private:
    using Key = std::pair<Clock::ContinuousTime, std::uint64_t>;
    mutable std::mutex mutex_;
    std::condition_variable firingDone_;
    std::map<Key, std::pair<Clock::TimerId, std::function<void()>>> timers_;
    std::unordered_map<Clock::TimerId, Key> keys_;
    std::uint64_t nextSequence_ = 1;
    Clock::TimerId firingId_ = 0;
    std::thread::id firingThread_;
};

} // namespace detail

/// A clock driven by hand for deterministic tests. All three timelines start at fixed values and move
/// together on advance(); setWallTime() moves wall time alone (a clock change).
///
/// advance(d) moves time forward timer by timer: for each timer due within the step, in deadline order (ties:
/// scheduling order), time is set to its deadline and it fires; a timer scheduled by a firing timer is
/// honoured too when due within the step. Sleeps and SerialQueue/RepeatingTimer work woken this way are
/// posted to their executors: run those (ManualExecutor::runUntilIdle) to let them proceed, or use advance(d,
/// executor), which runs `executor` until idle after every timer, so chains of sleeps inside the step behave
/// as they would in real time.
class ManualClock : public Clock {
public:
    static constexpr WallTime kDefaultWallStart = WallTime(std::chrono::seconds(1'700'000'000));

    explicit ManualClock(WallTime wallStart = kDefaultWallStart);
    ~ManualClock() override;

    WallTime wallNow() const override;
    HostTime hostNow() const override;
    ContinuousTime continuousNow() const override;
    TimerId scheduleAt(ContinuousTime deadline, std::function<void()> onFire) override;
    bool cancelTimer(TimerId id) override;

    void advance(Duration delta);
    void advance(Duration delta, ManualExecutor& executor);
    /// Sets wall time only (no timer fires: timers run on continuous time).
    void setWallTime(WallTime wall);
    /// Timers scheduled and not yet fired or cancelled.
    std::size_t pendingTimers() const { return timers_.size(); }

private:
    void advanceImpl(Duration delta, ManualExecutor* executor);

    mutable std::mutex mutex_;
    Duration elapsed_{0};
    WallTime wallStart_;
    Duration wallShift_{0};
    detail::TimerQueue timers_;
};

} // namespace qv
