#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_TRUE(skipped.isDone());
    EXPECT_NO_THROW(skipped.get());
    EXPECT_FALSE(bodyRan);
    EXPECT_TRUE(watch.expired()); // the pending task did not keep it alive
}

TEST(SpawnTests, HandleValueServesManyWaitersBeforeAndAfterCompletion) {
    ManualExecutor executor;
    std::optional<Continuation<int>> gate;
    auto shared = spawn(executor, [&]() -> Task<int> {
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
    EXPECT_EQ(first.get(), 42);
    EXPECT_EQ(second.get(), 42);
    auto late = spawn(executor, waiter);
    executor.runUntilIdle();
    EXPECT_EQ(late.get(), 42);
}

TEST(SpawnTests, HandleValueRethrowsTheTasksErrorToEveryWaiter) {
    ManualExecutor executor;
    auto failing = spawn(executor, []() -> Task<int> {
        throw std::runtime_error("no token");
        co_return 0;
    });
    auto waiter = spawn(executor, [failing]() -> Task<int> { co_return co_await failing.value(); });
    executor.runUntilIdle();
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
    std::atomic<bool> onPool{false};
    std::atomic<bool> done{false};
    detach([&]() -> Task<void> {
        onPool = ThreadPool::shared().isCurrent();
        done = true;
        co_return;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(done);
    EXPECT_TRUE(onPool);
}

} // namespace
} // namespace qv
