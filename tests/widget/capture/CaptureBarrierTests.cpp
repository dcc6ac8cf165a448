/*
 * Checks awaitFrameComposited, which answers true once a frame stamped at or after a threshold is
 * reported, and false on time-out, cancellation, replacement or stream death. The fixture tests
 * step a manual clock and drain their own queue, so a time-out fires only when a test moves the
 * clock. Frames come through the fake stream with emit, or straight from frameComposited where no
 * stream was started. The last test drops the fixture and races real threads on the system clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureEngineTestSupport.h"
#include "platform/async/ThreadPool.h"
#include "platform/media/HostClock.h"

namespace qv::capture_test {
namespace {

using namespace std::chrono_literals;

class CaptureBarrierTests : public CaptureEngineWorld {
protected:
    // The offset only places the threshold on the media time line; the time-out is 250 ms of clock
    // time whatever the offset.
    TaskHandle<bool> awaitAt(Clock::Duration offset) {
        return launch(engine->awaitFrameComposited(at(offset), 250ms));
    }
};

TEST_F(CaptureBarrierTests, AFrameAtTheThresholdAnswersTrueAndEarlierFramesLeaveItPending) {
    start();
    auto barrier = awaitAt(1000ms);
    emit(FrameStatus::idle, 900ms);
    emit(FrameStatus::complete, 999ms);
    EXPECT_FALSE(barrier.isDone());
    // An idle frame counts as well as a complete one, and equality is enough: 1000 ms answers
    // where 999 ms did not.
    emit(FrameStatus::idle, 1000ms);
    ASSERT_TRUE(barrier.isDone());
    EXPECT_TRUE(barrier.get());
}

TEST_F(CaptureBarrierTests, WithoutAQualifyingFrameTheTimeOutAnswersFalse) {
    start();
    auto barrier = awaitAt(1000ms);
    emit(FrameStatus::complete, 500ms);
    advance(249ms);
    EXPECT_FALSE(barrier.isDone());
    advance(1ms);
    ASSERT_TRUE(barrier.isDone());
    EXPECT_FALSE(barrier.get());
}

TEST_F(CaptureBarrierTests, ANewerAwaitReplacesThePendingOne) {
    auto first = awaitAt(1000ms); // its time-out is due at 250 ms
    advance(200ms);
    // The newer await starts and the first one's time-out fires before either has run: the time-out runs
    // once the newer barrier is in place, before the first await, answered false, can withdraw it. It must
    // not answer the newer await.
    auto second = spawn(queue, engine->awaitFrameComposited(at(1000ms), 250ms));
    clock.advance(50ms);
    drain();
    ASSERT_TRUE(first.isDone());
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.isDone());
    // Now at 350 ms. The second await was spawned at 200 ms, so its own time-out cannot be due
    // before 450 ms.
    advance(100ms);
    EXPECT_FALSE(second.isDone());
    engine->frameComposited(at(1000ms));
    drain();
    ASSERT_TRUE(second.isDone());
    EXPECT_TRUE(second.get());
}

TEST_F(CaptureBarrierTests, CancellingTheAwaitingTaskAnswersFalseAtOnce) {
    auto barrier = awaitAt(1000ms);
    barrier.cancel();
    drain();
    ASSERT_TRUE(barrier.isDone());
    EXPECT_FALSE(barrier.get());
    // Zero is reachable because this test never calls start, so no heartbeat timer adds to the
    // count.
    EXPECT_EQ(clock.pendingTimers(), 0u) << "its time-out is gone too";
}

TEST_F(CaptureBarrierTests, AStreamDeathAnswersFalseWhileAStopLeavesItToTheTimeOut) {
    start();
    auto dying = awaitAt(1000ms);
    // The clock stands still here, so the false answer comes from the stream's death and not from
    // the time-out.
    stream()->stopWithError(captureStreamError(CaptureStreamErrorCode::noCaptureSource, "gone"));
    drain();
    ASSERT_TRUE(dying.isDone());
    EXPECT_FALSE(dying.get());

    start();
    auto stopping = awaitAt(1000ms);
    launch(engine->stopCapture());
    EXPECT_FALSE(stopping.isDone());
    advance(250ms);
    ASSERT_TRUE(stopping.isDone());
    EXPECT_FALSE(stopping.get());
}

TEST_F(CaptureBarrierTests, EveryAdmittedStartClearsTheFirstFrameFlag) {
    start();
    EXPECT_FALSE(engine->firstFrameDelivered());
    emit(FrameStatus::blank, 0ms);
    EXPECT_TRUE(engine->firstFrameDelivered());
    launch(engine->stopCapture());
    EXPECT_TRUE(engine->firstFrameDelivered()) << "it stays set until the next start";
    start();
    EXPECT_FALSE(engine->firstFrameDelivered());
}

// Frames, time-outs, cancellations and replacing awaits race for the one barrier on real threads: every await
// answers exactly once, none is left waiting, and a frame after the last await's threshold still answers it.
TEST(CaptureBarrierRaceTests, FramesTimeOutsCancellationsAndReplacementsAnswerEachAwaitOnce) {
    SyntheticScreenCapture capture;
    CaptureEngineOptions options;
    options.clock = &Clock::system();
    auto engine = CaptureEngine::create(capture, options);
    // Taken as a baseline, since earlier tests in the same process may have raised the count.
    const std::size_t misuseBefore = continuationMisuseCount();
    constexpr int kRounds = 300;
    int answeredTrue = 0;
    for (int round = 0; round < kRounds; ++round) {
        const MediaTime threshold = HostClock::now();
        std::vector<TaskHandle<bool>> awaits;
        awaits.push_back(spawn(ThreadPool::shared(), engine->awaitFrameComposited(threshold, 1ms)));
        std::thread frames([&] {
            for (int i = 0; i < 3; ++i) {
                // Frames land 0, 1 and 2 ms after the threshold, so each one qualifies.
                engine->frameComposited(threshold + MediaTime::make(i, 1000));
            }
        });
        std::thread rival([&] {
            if (round % 3 == 0) {
                awaits[0].cancel();
            }
        });
        // Both threads must end before the push_back below, which may reallocate the vector while
        // rival reads awaits[0].
        frames.join();
        rival.join();
        if (round % 4 == 0) {
            awaits.push_back(spawn(ThreadPool::shared(), engine->awaitFrameComposited(threshold, 2ms)));
        }
        for (auto& await : awaits) {
            // get also serves as the check that none is left waiting: an unanswered await would
            // hang the test here.
            answeredTrue += await.get() ? 1 : 0;
        }
    }
    EXPECT_EQ(continuationMisuseCount(), misuseBefore);
    EXPECT_GT(answeredTrue, 0);

    auto last = spawn(ThreadPool::shared(), engine->awaitFrameComposited(HostClock::now(), 10s));
    // Frames are repeated because one sent before the await is in place may go unseen.
    while (!last.isDone()) {
        engine->frameComposited(HostClock::now());
        std::this_thread::yield();
    }
    EXPECT_TRUE(last.get());
}

} // namespace
} // namespace qv::capture_test
