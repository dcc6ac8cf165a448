/*
 * Runs timers against two time sources: the kernel's boot-time clock and a hand-driven one. Both
 * keep timers in a TimerQueue, which hands out ids, picks the next due callback and runs it
 * without holding its lock. The system clock's thread fires what is due, arms the timerfd for the
 * next deadline and sleeps in poll(). The manual clock instead fires timers on the thread that
 * calls advance(), stepping its elapsed time to each deadline. Clock::current() chooses between
 * them through a global pointer that Scope swaps.
 */
#include "platform/async/Clock.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/async/ManualExecutor.h"
#include "platform/async/Report.h"
#include "platform/async/ThreadPool.h"

namespace qv {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

namespace detail {

// The id is the sequence number, which starts at 1, so 0 stays free to mean "nothing firing". A
// timer that ties with the earliest deadline sorts after it and so does not report becoming
// earliest.
Clock::TimerId TimerQueue::add(Clock::ContinuousTime deadline, std::function<void()> onFire,
                               bool* becameEarliest) {
    std::lock_guard lock(mutex_);
    const auto sequence = nextSequence_++;
    const Clock::TimerId id = sequence;
    const Key key{deadline, sequence};
    auto [it, inserted] = timers_.emplace(key, std::make_pair(id, std::move(onFire)));
    keys_.emplace(id, key);
    if (becameEarliest != nullptr) {
        *becameEarliest = it == timers_.begin();
    }
    return id;
}

bool TimerQueue::cancel(Clock::TimerId id) {
    std::unique_lock lock(mutex_);
    auto found = keys_.find(id);
    if (found != keys_.end()) {
        auto node = timers_.extract(found->second);
        keys_.erase(found);
        lock.unlock();
        return true; // the callback is destroyed outside the lock
    }
    // The timer has left the queue but its callback may still be running, so wait for it. On the
    // firing thread itself the wait would never end, because firingId_ is cleared only after the
    // callback returns.
    if (firingId_ == id && firingThread_ != std::this_thread::get_id()) {
        firingDone_.wait(lock, [&] { return firingId_ != id; });
    }
    return false;
}

bool TimerQueue::fireOneDue(Clock::ContinuousTime now) {
    std::function<void()> onFire;
    {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > now) {
            return false;
        }
        // Leaving both maps and setting firingId_ under one lock means cancel() finds the timer
        // either pending or firing, with no gap between.
        auto node = timers_.extract(timers_.begin());
        keys_.erase(node.mapped().first);
        firingId_ = node.mapped().first;
        firingThread_ = std::this_thread::get_id();
        onFire = std::move(node.mapped().second);
    }
    try {
        onFire();
    } catch (...) {
        reportEscapedException("a timer callback", std::current_exception());
    }
    // Destroys the callback's captures before firingId_ is cleared, so a cancel() waiting on
    // another thread returns only once they are gone.
    onFire = nullptr;
    {
        std::lock_guard lock(mutex_);
        firingId_ = 0;
    }
    firingDone_.notify_all();
    return true;
}

bool TimerQueue::earliest(Clock::ContinuousTime* deadline) const {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) {
        return false;
    }
    *deadline = timers_.begin()->first.first;
    return true;
}

std::size_t TimerQueue::size() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

} // namespace detail

namespace {

[[noreturn]] void failSystem(const char* what) {
    throw std::runtime_error(std::string("qv::Clock: ") + what + ": " + std::strerror(errno));
}

/// The real clock: one timer thread blocked in poll() on a CLOCK_BOOTTIME timerfd armed for the earliest
/// deadline, and an eventfd to re-arm it when an earlier timer is added.
class SystemClock : public Clock {
public:
    SystemClock() {
        timerFd_ = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        if (timerFd_ < 0) {
            failSystem("timerfd_create");
        }
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            failSystem("eventfd");
        }
        // Started last because run() uses both descriptors at once.
        thread_ = std::thread([this] { run(); });
    }
    // Never destroyed (see system()).

    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    HostTime hostNow() const override { return std::chrono::steady_clock::now(); }
    ContinuousTime continuousNow() const override { return BootClock::now(); }

    TimerId scheduleAt(ContinuousTime deadline, std::function<void()> onFire) override {
        bool earliest = false;
        const auto id = timers_.add(deadline, std::move(onFire), &earliest);
        // The thread may be asleep until a later deadline; the eventfd write ends its poll() so
        // that it re-arms. For other timers the armed deadline still comes first.
        if (earliest) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
        }
        return id;
    }

    bool cancelTimer(TimerId id) override { return timers_.cancel(id); }

private:
    void run() {
        setCurrentThreadName("qv.timer");
        for (;;) {
            // Each call fires one timer and the time is read afresh, so timers that fall due
            // during a callback fire before the thread sleeps.
            while (timers_.fireOneDue(BootClock::now())) {
            }
            arm();
            // A timer added after arm() leaves the eventfd readable, so poll() returns at once
            // instead of missing it.
            pollfd fds[2] = {{timerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                std::fprintf(stderr, "qv: timer thread poll failed: %s\n", std::strerror(errno));
            }
            std::uint64_t drained = 0;
            // Either descriptor may have nothing to read; both are non-blocking, so the read then
            // just fails. Draining comes before the next look at the queue, so a wake consumed
            // here still has its timer seen.
            [[maybe_unused]] auto a = read(timerFd_, &drained, sizeof drained);
            [[maybe_unused]] auto b = read(wakeFd_, &drained, sizeof drained);
        }
    }

    // With no timers the spec stays zero, which disarms the timerfd. Otherwise the deadline is
    // split as an absolute time: 1,500,000,000 ns becomes 1 s and 500,000,000 ns. One already past
    // expires immediately.
    void arm() {
        itimerspec spec{};
        ContinuousTime deadline;
        if (timers_.earliest(&deadline)) {
            const auto ns = deadline.time_since_epoch().count();
            spec.it_value.tv_sec = ns / 1'000'000'000;
            spec.it_value.tv_nsec = ns % 1'000'000'000;
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
                spec.it_value.tv_nsec = 1; // zero would disarm
            }
        }
        timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    int timerFd_ = -1;
    int wakeFd_ = -1;
    detail::TimerQueue timers_;
    std::thread thread_;
};

std::atomic<Clock*> currentClock{nullptr};

} // namespace

Clock& Clock::system() {
    // Never destroyed: timers may be scheduled while static objects are torn down at exit.
    static auto* clock = new SystemClock();
    return *clock;
}

Clock& Clock::current() noexcept {
    auto* clock = currentClock.load(std::memory_order_acquire);
    return clock != nullptr ? *clock : system();
}

// The exchange saves the pointer it replaces, so nested scopes must end in reverse order for the
// right clock to come back.
Clock::Scope::Scope(Clock& clock) noexcept : previous_(currentClock.exchange(&clock)) {}

Clock::Scope::~Scope() {
    currentClock.store(previous_, std::memory_order_release);
}

ManualClock::ManualClock(WallTime wallStart) : wallStart_(wallStart) {}

ManualClock::~ManualClock() = default;

namespace {
constexpr auto kManualMonotonicStart = std::chrono::seconds(1000);
}

Clock::WallTime ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + std::chrono::duration_cast<WallTime::duration>(elapsed_ + wallShift_);
}

Clock::HostTime ManualClock::hostNow() const {
    std::lock_guard lock(mutex_);
    return HostTime(std::chrono::duration_cast<HostTime::duration>(kManualMonotonicStart + elapsed_));
}

Clock::ContinuousTime ManualClock::continuousNow() const {
    std::lock_guard lock(mutex_);
    return ContinuousTime(kManualMonotonicStart + elapsed_);
}

Clock::TimerId ManualClock::scheduleAt(ContinuousTime deadline, std::function<void()> onFire) {
    return timers_.add(deadline, std::move(onFire), nullptr);
}

bool ManualClock::cancelTimer(TimerId id) {
    return timers_.cancel(id);
}

void ManualClock::advance(Duration delta) {
    advanceImpl(delta, nullptr);
}

void ManualClock::advance(Duration delta, ManualExecutor& executor) {
    advanceImpl(delta, &executor);
}

void ManualClock::advanceImpl(Duration delta, ManualExecutor* executor) {
    if (delta < Duration::zero()) {
        throw std::invalid_argument("qv::ManualClock: time only moves forward");
    }
    // The target is fixed before the executor runs. That first run lets queued tasks register
    // their sleeps, so those due within the step are found by the loop.
    const auto target = continuousNow() + delta;
    if (executor != nullptr) {
        executor->runUntilIdle();
    }
    for (;;) {
        ContinuousTime deadline;
        if (!timers_.earliest(&deadline) || deadline > target) {
            break;
        }
        {
            std::lock_guard lock(mutex_);
            const auto now = ContinuousTime(kManualMonotonicStart + elapsed_);
            // A timer scheduled with a past deadline still fires, but time does not move back for
            // it. With timers at +2 s and +5 s, advance(3 s) fires the first at 2 s elapsed,
            // leaves the second and ends at 3 s.
            if (deadline > now) {
                elapsed_ += deadline - now;
            }
        }
        // Called with mutex_ released, because the callback may read this clock.
        timers_.fireOneDue(deadline);
        if (executor != nullptr) {
            executor->runUntilIdle();
        }
    }
    std::lock_guard lock(mutex_);
    elapsed_ = target - ContinuousTime(kManualMonotonicStart);
}

void ManualClock::setWallTime(WallTime wall) {
    std::lock_guard lock(mutex_);
    // Subtracting elapsed_ cancels the amount wallNow() adds. With 30 s elapsed, setting wall time
    // to start + 50 s stores a shift of 20 s; 5 s later wallNow() gives start + 55 s.
    wallShift_ = std::chrono::duration_cast<Duration>(wall - wallStart_) - elapsed_;
}

} // namespace qv
