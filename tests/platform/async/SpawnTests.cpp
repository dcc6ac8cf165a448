/*
 * Checks how spawned coroutines start, finish and pass their outcome to the handles that refer to
 * them. Apart from the shared-pool test, each one runs on a ManualExecutor, so nothing happens
 * between spawn and runUntilIdle and the test can change the conditions in that gap. Where a task
 * must stay suspended, it parks its continuation in an optional called gate, which the test
 * resumes later. Handles can be copied, and the copies share one outcome.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/async/Async.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

struct Owner {
    int visits = 0;
};

TEST(SpawnTests, ATaskHoldingItsOwnerWeaklyDoesNothingOnceTheOwnerIsGone) {
    ManualExecutor executor;
    auto owner = std::make_shared<Owner>();
    // The body receives a strong pointer, so the owner cannot go away while the body holds it;
    // before the start only the weak pointer exists.
    auto ran =
        spawnWeak(executor, std::weak_ptr<Owner>(owner), [](std::shared_ptr<Owner> self) -> Task<void> {
            ++self->visits;
            co_return;
        });
    executor.runUntilIdle();
    EXPECT_EQ(owner->visits, 1);

    bool bodyRan = false;
    auto skipped =
        spawnWeak(executor, std::weak_ptr<Owner>(owner), [&](std::shared_ptr<Owner>) -> Task<void> {
            bodyRan = true;
            co_return;
        });
    std::weak_ptr<Owner> watch = owner;
    owner.reset(); // gone before the task starts
    executor.runUntilIdle();
    // A skipped task counts as finished normally: its handle is done and get() returns without a
    // cancellation error.
    EXPECT_TRUE(skipped.isDone());
    EXPECT_NO_THROW(skipped.get());
    EXPECT_FALSE(bodyRan);
    EXPECT_TRUE(watch.expired()); // the pending task did not keep it alive
}

TEST(SpawnTests, HandleValueServesManyWaitersBeforeAndAfterCompletion) {
    ManualExecutor executor;
    std::optional<Continuation<int>> gate;
    auto shared = spawn(executor, [&]() -> Task<int> {
        // The gate is filled only when the task body runs, so the executor has to run before
        // gate->resume.
        co_return co_await withContinuation<int>([&](Continuation<int> c) { gate.emplace(std::move(c)); });
    });
    auto waiter = [shared]() -> Task<int> {
        co_return co_await shared.value() * 2;
    };
    auto first = spawn(executor, waiter);
    auto second = spawn(executor, waiter);
    executor.runUntilIdle();
    EXPECT_FALSE(first.isDone());
    gate->resume(21);
    executor.runUntilIdle();
    ASSERT_TRUE(first.isDone());
    ASSERT_TRUE(second.isDone());
    EXPECT_EQ(first.get(), 42);
    EXPECT_EQ(second.get(), 42);
    // The gate is not resumed again: this waiter starts after completion and reads the stored 21,
    // which it doubles to 42 like the others.
    auto late = spawn(executor, waiter);
    executor.runUntilIdle();
    ASSERT_TRUE(late.isDone());
    EXPECT_EQ(late.get(), 42);
}

TEST(SpawnTests, HandleValueRethrowsTheTasksErrorToEveryWaiter) {
    ManualExecutor executor;
    auto failing = spawn(executor, []() -> Task<int> {
        throw std::runtime_error("no token");
        // Never reached, but the keyword makes the lambda a coroutine; without it the throw would
        // leave the call itself instead of being stored in the task.
        co_return 0;
    });
    auto waiter = spawn(executor, [failing]() -> Task<int> { co_return co_await failing.value(); });
    executor.runUntilIdle();
    ASSERT_TRUE(failing.isDone());
    ASSERT_TRUE(waiter.isDone());
    // The waiter has already received this exception, so reading it once must not use it up.
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_THROW(waiter.get(), std::runtime_error);
}

TEST(SpawnTests, SpawnPostsAndNeverRunsInline) {
    ManualExecutor executor;
    bool started = false;
    auto handle = spawn(executor, [&]() -> Task<void> {
        started = true;
        co_return;
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(executor.pending(), 1u);
    executor.runUntilIdle();
    EXPECT_TRUE(started);
    EXPECT_TRUE(handle.isDone());
}

TEST(SpawnTests, DetachedTasksRunOnTheSharedPoolByDefault) {
    // The task shares ownership of the promise because a detached task has no handle to wait on
    // and could outlive this test if the wait below times out.
    auto ranOn = std::make_shared<std::promise<bool>>();
    auto onPool = ranOn->get_future();
    detach([ranOn]() -> Task<void> {
        ranOn->set_value(ThreadPool::shared().isCurrent());
        co_return;
    });
    ASSERT_EQ(onPool.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(onPool.get());
}

TEST(SpawnTests, AFailureNoHandleCanReadAnyMoreIsReportedLikeADetachedOne) {
    struct Case {
        const char* name;
        bool cancelled;   // the task ends by cancellation instead of failing
        bool dropFirst;   // every handle is dropped before the task ends
        bool readFailure; // a handle reads the outcome before the last one is dropped
        bool reported;
    };
    const Case cases[] = {
        {"handles dropped while it runs", false, true, false, true},
        {"handles dropped after it failed, unread", false, false, false, true},
        {"failure read through a handle", false, false, true, false},
        {"ended by cancellation", true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        std::optional<Continuation<void>> gate;
        auto handle = spawn(executor, [&]() -> Task<int> {
            co_await withContinuation<void>([&](Continuation<void> k) { gate.emplace(std::move(k)); });
            if (c.cancelled) {
                throw CancellationError();
            }
            throw std::runtime_error("lost failure");
        });
        // A second handle lets the test drop one and show that the report waits for the last.
        auto copy = handle;
        executor.runUntilIdle();
        ASSERT_TRUE(gate);
        testing::internal::CaptureStderr();
        if (c.dropFirst) {
            handle = {};
            copy = {};
        }
        // With both handles already dropped, the failure has no reader left when the task ends, so
        // its report belongs to the first capture.
        gate->resume();
        executor.runUntilIdle();
        if (c.readFailure) {
            ASSERT_TRUE(copy.isDone());
            EXPECT_ANY_THROW(copy.get());
        }
        handle = {};
        // The capture is split here to tell a report made while copy still exists from one made by
        // dropping it. In the "unread" row the first part must be empty and the text must come
        // from the second.
        const auto beforeLastDrop = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        copy = {};
        const auto stderrText = beforeLastDrop + testing::internal::GetCapturedStderr();
        EXPECT_EQ(stderrText.find("lost failure") != std::string::npos, c.reported) << stderrText;
        if (!c.dropFirst) {
            EXPECT_EQ(beforeLastDrop, "") << "reported while a handle could still read it";
        }
    }
}

} // namespace
} // namespace qv
