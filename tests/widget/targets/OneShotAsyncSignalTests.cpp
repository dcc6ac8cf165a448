/*
 * Checks a signal that opens once and stays open: tasks waiting on it resume when it is fired or
 * cancelled, and later waits pass straight through. A manual executor shows the moments before and
 * after opening, and real threads cover a fire that races with the wait.
 */
#include "widget/targets/OneShotAsyncSignal.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"

namespace qv {
namespace {

TEST(OneShotAsyncSignal, AWaitReturnsOnceTheSignalIsOpenedByFireOrCancel) {
    ManualExecutor executor;
    auto fired = OneShotAsyncSignal::make();
    auto waiting = spawn(executor, fired->wait());
    executor.runUntilIdle();
    EXPECT_FALSE(waiting.isDone());
    fired->fire();
    fired->fire(); // no effect
    executor.runUntilIdle();
    EXPECT_TRUE(waiting.isDone());
    auto again = spawn(executor, fired->wait());
    executor.runUntilIdle();
    EXPECT_TRUE(again.isDone()) << "a wait after fire returns at once";

    auto cancelled = OneShotAsyncSignal::make();
    cancelled->cancel();
    for (int i = 0; i < 2; ++i) {
        auto later = spawn(executor, cancelled->wait());
        executor.runUntilIdle();
        EXPECT_TRUE(later.isDone());
    }
    // Cancelling opens the signal for waiters but is not recorded as a fire, so a waiter can tell
    // the two apart.
    EXPECT_FALSE(cancelled->isFired());
}

TEST(OneShotAsyncSignal, CancellingTheWaitingTaskResumesIt) {
    ManualExecutor executor;
    auto signal = OneShotAsyncSignal::make();
    auto waiting = spawn(executor, signal->wait());
    executor.runUntilIdle();
    ASSERT_FALSE(waiting.isDone());
    waiting.cancel();
    executor.runUntilIdle();
    EXPECT_TRUE(waiting.isDone());
    EXPECT_FALSE(signal->isFired());
}

TEST(OneShotAsyncSignal, AFireFromAnotherThreadWakesTheWaiter) {
    // Repeated because the fire may land before, during or after the start of the wait, and a
    // wake-up lost in one of these orders would hang syncWait().
    for (int i = 0; i < 200; ++i) {
        auto signal = OneShotAsyncSignal::make();
        std::thread firer([signal] { signal->fire(); });
        syncWait(signal->wait());
        firer.join();
        EXPECT_TRUE(signal->isFired());
    }
}

} // namespace
} // namespace qv
