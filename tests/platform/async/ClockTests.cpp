/*
 * Tests both clocks behind the Clock interface and the sleeps built on them. With ManualClock,
 * time moves only through advance(), and woken coroutines continue on a ManualExecutor, either in
 * a separate runUntilIdle() or inside advance() when the executor is passed along. The system
 * clock is compared with the kernel's own clocks and with real short waits, using generous upper
 * limits so that a slow machine does not fail the tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include "platform/async/Async.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ClockTests, ManualClockAdvanceWakesExactlyTheDueSleepsAndTimersInDeadlineOrder) {
    ManualExecutor executor;
    ManualClock clock;
    std::vector<std::string> woke;
    auto sleeper = [&](std::string name, Clock::Duration d) {
        // name and d are captured by value because they are parameters of sleeper, which has
        // returned by the time the coroutine runs. The references reach locals of the test, which
        // outlive it.
        return spawn(executor, [&, name, d]() -> Task<void> {
            co_await sleepFor(clock, d);
            woke.push_back(name);
        });
    };
    auto c = sleeper("sleep 3s", 3s);
    auto a = sleeper("sleep 1s", 1s);
    auto b1 = sleeper("sleep 2s first", 2s);
    auto b2 = sleeper("sleep 2s second", 2s);
    // The sleeps register their deadlines here, before any time passes and before the timers
    // below. At the shared 2 s deadline, registration order therefore puts both sleeps ahead of
    // "timer 2s".
    executor.runUntilIdle();
    // Timers hand their work to an executor, as SerialQueue and RepeatingTimer do.
    clock.scheduleAfter(2s, [&] { executor.post([&] { woke.push_back("timer 2s"); }); });
    clock.scheduleAfter(4s, [&] { executor.post([&] { woke.push_back("timer 4s"); }); });

    // One millisecond short of the earliest deadline, so nothing may wake yet.
    clock.advance(999ms);
    executor.runUntilIdle();
    EXPECT_TRUE(woke.empty());

    clock.advance(2001ms); // now 3 s: everything due at 1, 2 and 3 s, not the 4 s timer
    executor.runUntilIdle();
    EXPECT_EQ(woke, (std::vector<std::string>{"sleep 1s", "sleep 2s first", "sleep 2s second", "timer 2s",
                                              "sleep 3s"}));
    EXPECT_EQ(clock.pendingTimers(), 1u);
    clock.advance(1s);
    EXPECT_EQ(woke.size(), 5u); // fired, but its work waits for the executor
    executor.runUntilIdle();
    EXPECT_EQ(woke.back(), "timer 4s");
    for (auto* h : {&a, &b1, &b2, &c}) {
        EXPECT_TRUE(h->isDone());
    }
}

TEST(ClockTests, TimelinesMoveTogetherAndWallTimeCanJumpAlone) {
    ManualClock clock;
    const auto wall = clock.wallNow();
    const auto host = clock.hostNow();
    const auto continuous = clock.continuousNow();
    EXPECT_EQ(wall, ManualClock::kDefaultWallStart);
    clock.advance(1500ms);
    EXPECT_EQ(clock.wallNow() - wall, 1500ms);
    EXPECT_EQ(clock.hostNow() - host, 1500ms);
    EXPECT_EQ(clock.continuousNow() - continuous, 1500ms);
    int fired = 0;
    clock.scheduleAfter(1s, [&] { ++fired; });
    // The timer was set for 1 s ahead. Moving wall time back a day neither fires it nor delays it,
    // as the next advance shows.
    clock.setWallTime(wall - 24h);
    EXPECT_EQ(clock.wallNow(), wall - 24h);
    EXPECT_EQ(fired, 0); // wall jumps do not fire timers
    clock.advance(1s);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.wallNow(), wall - 24h + 1s);
    // Unlike wall time, the timelines cannot be moved backwards through advance().
    EXPECT_THROW(clock.advance(-1s), std::invalid_argument);
}

TEST(ClockTests, AdvanceWithAnExecutorRunsChainedSleepsWithinTheStep) {
    ManualExecutor executor;
    ManualClock clock;
    std::vector<Clock::ContinuousTime> wakes;
    auto handle = spawn(executor, [&]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            co_await sleepFor(clock, 10s);
            wakes.push_back(clock.continuousNow());
        }
    });
    const auto start = clock.continuousNow();
    // Each sleep is armed only after the previous one has woken, so the executor must run between
    // deadlines. The wakes fall at 10, 20 and 30 s within this one call; running the tasks only at
    // the end would start the second sleep at 30 s. The call also starts the task, which has not
    // run before.
    clock.advance(30s, executor);
    EXPECT_TRUE(handle.isDone());
    ASSERT_EQ(wakes.size(), 3u);
    EXPECT_EQ(wakes[0] - start, 10s);
    EXPECT_EQ(wakes[2] - start, 30s);
}

TEST(ClockTests, CurrentClockIsScopedAndCancelledTimersNeverFire) {
    ManualClock clock;
    EXPECT_EQ(&Clock::current(), &Clock::system());
    {
        Clock::Scope scope(clock);
        EXPECT_EQ(&Clock::current(), &clock);
        int fired = 0;
        const auto id = Clock::current().scheduleAfter(1s, [&] { ++fired; });
        EXPECT_TRUE(clock.cancelTimer(id));
        // The first call removed the timer, so a second one finds nothing and returns false.
        EXPECT_FALSE(clock.cancelTimer(id));
        // Goes past the 1 s deadline, so a timer that was still registered would fire.
        clock.advance(2s);
        EXPECT_EQ(fired, 0);
    }
    EXPECT_EQ(&Clock::current(), &Clock::system());
}

TEST(ClockTests, SystemClockReadsTheKernelClocks) {
    auto& clock = Clock::system();
    timespec boot{};
    timespec mono{};
    // The kernel clocks are read first, so the later readings through Clock cannot be smaller, and
    // the 5 s bound allows for delay in between.
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const auto bootNs = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto monoNs = std::chrono::seconds(mono.tv_sec) + std::chrono::nanoseconds(mono.tv_nsec);
    EXPECT_GE(clock.continuousNow().time_since_epoch(), bootNs);
    EXPECT_LT(clock.continuousNow().time_since_epoch() - bootNs, 5s);
    EXPECT_GE(clock.hostNow().time_since_epoch(), monoNs);
    EXPECT_LT(clock.hostNow().time_since_epoch() - monoNs, 5s);
    // Compared by absolute difference, since wall time may be adjusted between the two reads.
    EXPECT_LT(std::chrono::abs(clock.wallNow() - std::chrono::system_clock::now()), 5s);
}

TEST(ClockTests, SystemClockTimersFireInDeadlineOrder) {
    auto& clock = Clock::system();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> order;
    // One base time for all three, so the deadlines are exactly 15, 5 and 10 ms in scheduling
    // order, and the expected firing order differs from it.
    const auto now = clock.continuousNow();
    for (int i : {3, 1, 2}) {
        clock.scheduleAt(now + std::chrono::milliseconds(i * 5), [&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
            changed.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so timers that fired before this point are counted
    // too. Waiting releases the mutex, which the callbacks need in order to append.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SleepTests, ACancelledSleepThrowsPromptlyOnTheRealClock) {
    ThreadPool pool(2);
    auto handle = spawn(pool, []() -> Task<void> { co_await sleepFor(Clock::system(), 1h); });
    std::this_thread::sleep_for(20ms); // let it start sleeping (it also works if it has not)
    handle.cancel();
    EXPECT_THROW(handle.get(), CancellationError); // returns at once, not after an hour
}

TEST(SleepTests, SleepOnTheRealClockWakes) {
    const auto start = BootClock::now();
    syncWait(sleepFor(Clock::system(), 20ms));
    // Only a lower bound is checked: a sleep may wake late on a busy machine, but never early.
    EXPECT_GE(BootClock::now() - start, 20ms);
}

TEST(SleepTests, ZeroSleepDoesNotSuspendButStillChecksCancellation) {
    ManualExecutor executor;
    ManualClock clock;
    auto handle = spawn(executor, [&]() -> Task<void> { co_await sleepFor(clock, 0s); });
    // One unit of work starts and finishes the task. Had it suspended, it would need a timer, and
    // this clock is never advanced.
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_TRUE(handle.isDone());
    // A negative duration behaves like zero, yet cancellation that arrived before the task started
    // still makes it throw.
    auto cancelled = spawn(executor, [&]() -> Task<void> { co_await sleepFor(clock, -1s); });
    cancelled.cancel();
    executor.runUntilIdle();
    EXPECT_THROW(cancelled.get(), CancellationError);
}

} // namespace
} // namespace qv
