/*
 * Drives repeating timers by hand: a ManualClock decides when ticks fall due and a ManualExecutor
 * decides when their callbacks run, so no test waits on real time. Advancing the clock alone only
 * posts ticks; the counter moves once the executor runs them. The tests cover tick timing,
 * cancelling, destruction and the refusal of a zero interval.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/async/Async.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(RepeatingTimerTests, TicksOncePerIntervalOnItsExecutor) {
    ManualExecutor executor;
    ManualClock clock;
    int ticks = 0;
    bool alwaysOnExecutor = true;
    RepeatingTimer timer(
        executor, 10s,
        [&] {
            ++ticks;
            alwaysOnExecutor = alwaysOnExecutor && executor.isCurrent();
        },
        clock);
    clock.advance(9s);
    executor.runUntilIdle();
    EXPECT_EQ(ticks, 0);
    clock.advance(1s);
    executor.runUntilIdle();
    EXPECT_EQ(ticks, 1);
    clock.advance(35s); // ticks due at 20, 30 and 40 s
    executor.runUntilIdle();
    EXPECT_EQ(ticks, 4);
    // The clock stands at 9 + 1 + 35 = 45 s, so an interval restarted by the late run would not
    // end before 55 s.
    clock.advance(5s);
    executor.runUntilIdle();
    EXPECT_EQ(ticks, 5); // phase kept: 50 s
    EXPECT_TRUE(alwaysOnExecutor);
}

TEST(RepeatingTimerTests, CancelStopsFurtherTicksIncludingOnesAlreadyPosted) {
    ManualExecutor executor;
    ManualClock clock;
    int ticks = 0;
    RepeatingTimer timer(
        executor, 1s, [&] { ++ticks; }, clock);
    clock.advance(2s); // two ticks posted, not yet run
    EXPECT_EQ(executor.pending(), 2u);
    timer.cancel();
    EXPECT_TRUE(timer.isCancelled());
    executor.runUntilIdle();
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(5s);
    executor.runUntilIdle();
    EXPECT_EQ(ticks, 0);
}

TEST(RepeatingTimerTests, ATickMayCancelItsOwnTimerAndDestructionCancels) {
    ManualExecutor executor;
    ManualClock clock;
    int ticks = 0;
    std::unique_ptr<RepeatingTimer> timer;
    timer = std::make_unique<RepeatingTimer>(
        executor, 1s,
        [&] {
            if (++ticks == 3) {
                timer->cancel();
            }
        },
        clock);
    // Handing over the executor also runs the posted ticks; the third cancels the timer, so the
    // rest of the 10 s adds none.
    clock.advance(10s, executor);
    EXPECT_EQ(ticks, 3);
    timer.reset();

    {
        RepeatingTimer scoped(
            executor, 1s, [&] { ++ticks; }, clock);
    }
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(3s, executor);
    EXPECT_EQ(ticks, 3);
    EXPECT_THROW(RepeatingTimer(
                     executor, 0s, [] {}, clock),
                 std::invalid_argument);
}

} // namespace
} // namespace qv
