/*
 * Covers withContinuation, which turns a callback into something a coroutine can await. The
 * starter lambda receives a Continuation, and the awaiter continues once that is resumed with a
 * value or an exception, from whatever thread. The remaining cases fix what happens when it is
 * resumed twice, dropped without being resumed, or when the starter itself throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/async/Async.h"

namespace qv {
namespace {

TEST(ContinuationTests, ResumesWithAValueFromAnotherThreadOnTheAwaitersExecutor) {
    ManualExecutor executor;
    std::thread worker;
    bool onExecutor = false;
    auto handle = spawn(executor, [&]() -> Task<int> {
        const int value = co_await withContinuation<int>(
            [&](Continuation<int> c) { worker = std::thread([c] { c.resume(41); }); }, "compute");
        // The continuation is resumed on the worker thread, yet the coroutine must continue on its
        // own executor, which this records.
        onExecutor = executor.isCurrent();
        co_return value + 1;
    });
    executor.runUntilIdle();
    // The first run started the worker. Joining it guarantees that resume(41) has happened, so the
    // next run finds the awaiter ready.
    worker.join();
    executor.runUntilIdle();
    EXPECT_EQ(handle.get(), 42);
    EXPECT_TRUE(onExecutor);
}

TEST(ContinuationTests, ResumingTwiceIsACaughtProgrammingErrorNotADoubleResume) {
    ManualExecutor executor;
    int resumes = 0;
    std::optional<Continuation<int>> kept;
    // Read beforehand and subtracted at the end, so misuse counted earlier in the process does not
    // affect the result.
    const auto misuseBefore = continuationMisuseCount();
    auto handle = spawn(executor, [&]() -> Task<int> {
        const int value = co_await withContinuation<int>([&](Continuation<int> c) { kept.emplace(c); },
                                                         "loadSegmentCache()");
        ++resumes;
        co_return value;
    });
    executor.runUntilIdle();
    kept->resume(1);
    kept->resume(2);                                        // ignored and reported
    kept->resumeThrowing(std::runtime_error("late error")); // ignored and reported
    executor.runUntilIdle();
    EXPECT_EQ(handle.get(), 1);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(continuationMisuseCount() - misuseBefore, 2u);
}

TEST(ContinuationTests, ResumingWithAnExceptionThrowsInTheAwaiter) {
    auto result = [] {
        return syncWait(withContinuation<void>(
            [](Continuation<void> c) { c.resumeThrowing(std::runtime_error("refused")); }));
    };
    EXPECT_THROW(result(), std::runtime_error);
    EXPECT_NO_THROW(syncWait(withContinuation<void>([](Continuation<void> c) { c.resume(); })));
}

TEST(ContinuationTests, ADroppedContinuationResumesTheAwaiterWithAnError) {
    ManualExecutor executor;
    std::optional<Continuation<int>> kept;
    auto handle = spawn(executor, [&]() -> Task<int> {
        co_return co_await withContinuation<int>([&](Continuation<int> c) { kept.emplace(std::move(c)); },
                                                 "upload");
    });
    executor.runUntilIdle();
    EXPECT_FALSE(handle.isDone());
    // This was the last copy, so destroying it resumes the awaiter with an error instead of
    // leaving it suspended for good.
    kept.reset(); // the callback API forgot it
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    try {
        handle.get();
        FAIL() << "expected ContinuationDroppedError";
    } catch (const ContinuationDroppedError& error) {
        // The label passed to withContinuation is repeated in the message, which tells a
        // maintainer which callback was lost.
        EXPECT_STREQ(error.what(), "continuation 'upload' was dropped without being resumed");
    }
    // Never stored at all: the same, at once.
    EXPECT_THROW(syncWait(withContinuation<int>([](Continuation<int>) {})), ContinuationDroppedError);
}

TEST(ContinuationTests, AStarterThatThrowsBeforeResumingFailsTheAwaiter) {
    // The starter's own exception reaches the awaiter, rather than the dropped-continuation error
    // its unused parameter would otherwise cause.
    EXPECT_THROW(
        syncWait(withContinuation<int>([](Continuation<int>) { throw std::invalid_argument("bad"); })),
        std::invalid_argument);
    // Resumed, then threw: the resume wins.
    EXPECT_EQ(syncWait(withContinuation<int>([](Continuation<int> c) {
                  c.resume(3);
                  throw std::invalid_argument("after");
              })),
              3);
}

} // namespace
} // namespace qv
