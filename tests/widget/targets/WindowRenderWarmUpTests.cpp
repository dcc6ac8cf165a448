/*
 * Runs the window warm-up on a manual clock and executor, so waits of several seconds pass without
 * real time. The fixture spawns the warm-up around a fake screenshot, the tests advance the clock
 * to chosen instants, and the outcome is read from the handle and the captured log. The result is
 * true when the time limit ended the wait and false when the screenshot ended it, even by failing.
 */
#include "widget/targets/WindowRenderWarmUp.h"

#include <gtest/gtest.h>

#include "platform/async/ManualExecutor.h"
#include "platform/async/Sleep.h"
#include "platform/async/Spawn.h"
#include "platform/base/Error.h"
#include "support/LogCapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

const char* const kTimedOut =
    "[ScreenController] Window render warm-up timed out after 5s — proceeding without it";
const char* const kFailed =
    "[ScreenController] Window render warm-up failed: ScreenshotDomain code=-3801 — refused";

class WarmUpTest : public ::testing::Test {
protected:
    // A screenshot that takes `duration` on the manual clock and then succeeds or fails.
    std::function<Task<void>()> screenshot(Clock::Duration duration, bool fails) {
        return [this, duration, fails]() -> Task<void> {
            co_await sleepFor(clock_, duration);
            if (fails) {
                throw Error("ScreenshotDomain", -3801, "refused");
            }
        };
    }
    // Runs the executor until idle before returning, so the screenshot is already sleeping on the
    // clock when a test starts to advance it.
    TaskHandle<bool> start(std::function<Task<void>()> shot) {
        auto handle = spawn(executor_, windowRenderWarmUp(std::move(shot), executor_, clock_, logger_));
        executor_.runUntilIdle();
        return handle;
    }

    ManualExecutor executor_;
    ManualClock clock_;
    QuorviaLogger logger_{"ScreenController"};
    LogCapture logs_;
};

TEST_F(WarmUpTest, AScreenshotWithinTheLimitEndsTheWaitAtOnce) {
    auto warmUp = start(screenshot(2s, false));
    // At 1999 ms the wait must still hold; the next millisecond completes the 2 s screenshot and
    // must end it.
    clock_.advance(1999ms, executor_);
    EXPECT_FALSE(warmUp.isDone());
    clock_.advance(1ms, executor_);
    ASSERT_TRUE(warmUp.isDone());
    EXPECT_FALSE(warmUp.get());
    EXPECT_EQ(logs_.size(), 0u) << logs_.dump();
    EXPECT_EQ(clock_.pendingTimers(), 0u) << "the losing time limit was cancelled";
}

TEST_F(WarmUpTest, AFailedScreenshotIsLoggedAndDoesNotHoldTheStart) {
    auto warmUp = start(screenshot(10ms, true));
    clock_.advance(10ms, executor_);
    ASSERT_TRUE(warmUp.isDone());
    EXPECT_FALSE(warmUp.get());
    EXPECT_TRUE(logs_.contains(LogLevel::error, "ScreenController", kFailed)) << logs_.dump();
}

TEST_F(WarmUpTest, ASlowScreenshotTimesOutAndItsLateFailureIsLoggedAfterwards) {
    auto warmUp = start(screenshot(8s, true));
    clock_.advance(5s, executor_);
    ASSERT_TRUE(warmUp.isDone());
    EXPECT_TRUE(warmUp.get());
    // 5 s + 3 s reaches the screenshot's own end at 8 s. Its failure is logged although the result
    // was already delivered, hence the order of the two texts.
    clock_.advance(3s, executor_);
    EXPECT_EQ(logs_.texts(), (std::vector<std::string>{kTimedOut, kFailed}));
}

} // namespace
} // namespace qv
