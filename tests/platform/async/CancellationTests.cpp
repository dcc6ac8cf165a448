/*
 * Checks how cancellation travels from a handle or token to the work below it, and where it stops.
 * The task tests run on a ManualExecutor with a ManualClock installed as the current clock, so
 * cancel() marks a task and a following runUntilIdle() lets it unwind. The token tests use
 * CancellationToken directly, covering parent and child links, handler registration, and handlers
 * that throw or are unregistered from another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/async/Async.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class CancellationTests : public ::testing::Test {
protected:
    ManualExecutor executor_;
    ManualClock clock_;
    // Makes clock_ the current clock, which sleepFor() uses when no clock is passed. It must be
    // declared after clock_ so that it is built later and destroyed earlier than the clock it
    // refers to.
    Clock::Scope clockScope_{clock_};
};

TEST_F(CancellationTests, CancellationReachesAwaitedChildrenAndGrandchildren) {
    bool grandchildSawIt = false;
    // The coroutine lambdas are named locals because a lambda coroutine reaches its captures
    // through the closure object, which has to exist for as long as the task can resume.
    auto grandchild = [&]() -> Task<void> {
        co_await sleepFor(10s);
        // Runs only if the sleep returns normally; a cancelled sleep throws at the co_await, so
        // the flag stays false.
        grandchildSawIt = isCancelled();
        checkCancelled();
    };
    auto child = [&]() -> Task<void> {
        co_await grandchild();
    };
    auto handle = spawn(executor_, [&]() -> Task<void> { co_await child(); });
    executor_.runUntilIdle();
    EXPECT_EQ(clock_.pendingTimers(), 1u);
    handle.cancel();
    executor_.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_FALSE(grandchildSawIt);         // the sleep itself threw
    EXPECT_EQ(clock_.pendingTimers(), 0u); // the cancelled sleep removed its timer
}

TEST_F(CancellationTests, CheckCancelledThrowsOnlyOnceCancelled) {
    std::optional<Continuation<void>> gate;
    int checkpoints = 0;
    auto handle = spawn(executor_, [&]() -> Task<void> {
        checkCancelled();
        ++checkpoints;
        // Parks the continuation in gate, so the test can cancel the task while it is suspended
        // and resume it afterwards.
        co_await withContinuation<void>([&](Continuation<void> c) { gate.emplace(std::move(c)); });
        EXPECT_TRUE(isCancelled());
        checkCancelled();
        ++checkpoints;
    });
    executor_.runUntilIdle();
    handle.cancel();
    gate->resume(); // continuations ignore cancellation: the task resumes and notices it itself
    executor_.runUntilIdle();
    // The second checkCancelled() threw before the second increment, so the count stops at 1.
    EXPECT_EQ(checkpoints, 1);
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_FALSE(isCancelled()); // outside any task
}

TEST_F(CancellationTests, SpawnAndDetachStartNewRootsThatDoNotInherit) {
    TaskHandle<void> inner;
    // detach() gives back no handle here, so this flag is the evidence that the detached task ran
    // to its end.
    std::atomic<bool> detachedFinished{false};
    auto outer = spawn(executor_, [&]() -> Task<void> {
        inner = spawn(executor_, []() -> Task<void> { co_await sleepFor(5s); });
        detach(executor_, [&]() -> Task<void> {
            co_await sleepFor(5s);
            detachedFinished = true;
        });
        co_await sleepFor(100s);
    });
    executor_.runUntilIdle();
    // All three tasks are asleep by now. Cancelling the outer one ends its 100 s sleep and leaves
    // the two 5 s sleeps pending, although both were started from inside it.
    outer.cancel();
    executor_.runUntilIdle();
    ASSERT_TRUE(outer.isDone());
    EXPECT_THROW(outer.get(), CancellationError);
    ASSERT_TRUE(inner.valid());
    EXPECT_FALSE(inner.isCancelled());
    // Passing the executor lets the woken tasks run within this call, so no runUntilIdle() is
    // needed before the checks.
    clock_.advance(5s, executor_);
    ASSERT_TRUE(inner.isDone());
    EXPECT_NO_THROW(inner.get());
    EXPECT_TRUE(detachedFinished);
}

TEST_F(CancellationTests, WithCancellationHandlerRunsOnCancelAndNotAfterwards) {
    int handlerRuns = 0;
    std::optional<Continuation<int>> pending;
    auto handle = spawn(executor_, [&]() -> Task<int> {
        co_return co_await withCancellationHandler(
            withContinuation<int>([&](Continuation<int> c) { pending.emplace(std::move(c)); }), [&] {
                ++handlerRuns;
                // The handler has to end the operation itself: a continuation does not react to
                // cancellation, so without this call the task would stay suspended.
                pending->resumeThrowing(CancellationError());
            });
    });
    executor_.runUntilIdle();
    EXPECT_EQ(handlerRuns, 0);
    handle.cancel();
    EXPECT_EQ(handlerRuns, 1); // at once, on the cancelling thread
    executor_.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.get(), CancellationError);

    // Finished before cancellation: the handler is gone.
    auto finished = spawn(executor_, [&]() -> Task<int> {
        co_return co_await withCancellationHandler(
            []() -> Task<int> {
                co_return 1;
            }(),
            [&] { ++handlerRuns; });
    });
    executor_.runUntilIdle();
    // Cancelling a completed task changes nothing: the result is still 1, and handlerRuns keeps
    // the 1 from the first half.
    finished.cancel();
    ASSERT_TRUE(finished.isDone());
    EXPECT_EQ(finished.get(), 1);
    EXPECT_EQ(handlerRuns, 1);
}

TEST_F(CancellationTests, HandlerRunsAtOnceWhenAlreadyCancelled) {
    std::vector<std::string> order;
    auto handle = spawn(executor_, [&]() -> Task<void> {
        co_await withCancellationHandler(
            [&]() -> Task<void> {
                order.push_back("operation");
                co_return;
            }(),
            [&] { order.push_back("handler"); });
    });
    // Cancelled before the executor has run anything, so the body starts already cancelled. The
    // handler then runs ahead of the operation, which is still carried out.
    handle.cancel();
    executor_.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"handler", "operation"}));
}

TEST(CancellationTokenTests, ChildTokensFollowTheirParentOnly) {
    CancellationToken parent;
    auto child = parent.makeChild();
    auto sibling = parent.makeChild();
    // Cancellation flows downwards only: neither the parent nor the sibling notices this.
    child.cancel();
    EXPECT_TRUE(child.isCancelled());
    EXPECT_FALSE(parent.isCancelled());
    EXPECT_FALSE(sibling.isCancelled());
    int runs = 0;
    auto registration = sibling.onCancel([&] { ++runs; });
    parent.cancel();
    // A repeated cancel() must not run the handlers again, hence the count of 1 below.
    parent.cancel();
    EXPECT_TRUE(sibling.isCancelled());
    EXPECT_EQ(runs, 1);
    auto late = parent.onCancel([&] { ++runs; }); // already cancelled: runs inline
    EXPECT_EQ(runs, 2);
}

TEST(CancellationTokenTests, UnregisteringWaitsForAHandlerRunningOnAnotherThread) {
    CancellationToken token;
    std::atomic<bool> handlerStarted{false};
    std::atomic<bool> handlerFinished{false};
    auto registration = token.onCancel([&] {
        handlerStarted = true;
        // Keeps the handler running long enough for reset() to be called in the middle of it. If
        // reset() did not wait, handlerFinished would most likely still be false at the check.
        std::this_thread::sleep_for(50ms);
        handlerFinished = true;
    });
    std::thread canceller([&] { token.cancel(); });
    // Without this wait, reset() could remove the handler before the canceller thread ever reached
    // it.
    while (!handlerStarted) {
        std::this_thread::yield();
    }
    registration.reset();
    EXPECT_TRUE(handlerFinished); // reset() returned only after the handler ended
    canceller.join();
}

TEST(CancellationTokenTests, AThrowingHandlerIsReportedAndTheOthersStillRunOnce) {
    CancellationToken token;
    std::vector<std::string> ran;
    auto first = token.onCancel([&] { ran.push_back("first"); });
    // Registered between the two others, so "last" appearing in ran proves that cancel() carries
    // on past the exception.
    auto throwing = token.onCancel([&] {
        ran.push_back("throwing");
        throw std::runtime_error("handler broke");
    });
    auto last = token.onCancel([&] { ran.push_back("last"); });

    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(token.cancel());
    // Inside the capture as well: a second run of the handlers would add entries to ran and break
    // the exact comparison.
    token.cancel();
    const auto reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "throwing", "last"}));
    EXPECT_NE(reported.find("handler broke"), std::string::npos) << reported;

    // The throwing handler's run is over: unregistering it from another thread returns at once.
    std::promise<void> unregistered;
    auto done = unregistered.get_future();
    // The registration and the promise are moved into the thread, so if it has to be detached it
    // does not use this function's locals for them. The lambda is mutable because both captured
    // objects are modified.
    std::thread other([registration = std::move(throwing), unregistered = std::move(unregistered)]() mutable {
        registration.reset();
        unregistered.set_value();
    });
    const bool returned = done.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "removing the handler blocked";
    if (returned) {
        other.join();
    } else {
        other.detach(); // still blocked: let the failure be reported rather than hang here
    }
}

} // namespace
} // namespace qv
