#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/async/Async.h"

namespace qv {
namespace {

Task<int> answer() { co_return 42; }

Task<int> addOne(Task<int> inner) { co_return co_await std::move(inner) + 1; }

Task<void> failWith(std::string message) {
    throw std::runtime_error(message);
    co_return;
}

Task<int> rethrowsThroughChain() {
    co_await failWith("deep failure");
    co_return 0;
}

TEST(TaskTests, ValuesAndExceptionsPropagateThroughChains) {
    EXPECT_EQ(syncWait(addOne(addOne(answer()))), 44);
    try {
        syncWait(rethrowsThroughChain());
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "deep failure");
    }
}

TEST(TaskTests, IsLazyUntilAwaited) {
    bool ran = false;
    auto body = [&]() -> Task<void> {
        ran = true;
        co_return;
    };
    auto task = body();
    EXPECT_FALSE(ran);
    syncWait(std::move(task));
    EXPECT_TRUE(ran);
}

TEST(TaskTests, MoveOnlyResults) {
    auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); };
    EXPECT_EQ(*syncWait(make()), 7);
}

TEST(TaskTests, SpawnOnPoolAndWaitForValue) {
    ThreadPool pool(2);
    auto handle = spawn(pool, []() -> Task<int> { co_return 5; });
    EXPECT_EQ(handle.get(), 5);
    EXPECT_TRUE(handle.isDone());
}

TEST(TaskTests, HopReturnsToCallersExecutorAfterAwait) {
    ManualExecutor main;
    ThreadPool pool(2);
    std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<bool> onPool{false};
    std::atomic<bool> backOnMain{false};
    auto child = [&]() -> Task<int> {
        co_await hop(pool);
        onPool = std::this_thread::get_id() != mainThread && pool.isCurrent();
        co_return 3;
    };
    auto handle = spawn(main, [&]() -> Task<int> {
        int v = co_await child();
        backOnMain = main.isCurrent() && std::this_thread::get_id() == mainThread;
        co_return v;
    });
    while (!handle.isDone()) {
        main.runUntilIdle();
        std::this_thread::yield();
    }
    EXPECT_TRUE(onPool);
    EXPECT_TRUE(backOnMain);
    EXPECT_EQ(handle.get(), 3);
}

TEST(TaskTests, RunBlockingResumesOnCallersExecutor) {
    ThreadPool pool(2);
    SerialExecutor strand(pool);
    auto handle = spawn(strand, [&]() -> Task<bool> {
        auto worker = co_await runBlocking(pool, [] { return std::this_thread::get_id(); });
        (void)worker;
        co_return strand.isCurrent();
    });
    EXPECT_TRUE(handle.get());
}

} // namespace
} // namespace qv
