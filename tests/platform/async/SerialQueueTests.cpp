#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/Async.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(SerialQueueTests, RunsInOrderOnAThreadNamedAfterTheLabel) {
    SerialQueue queue("build.tarsel.Quorvia.remoteLog");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
        queue.async([&order, i] { order.push_back(i); });
    }
    const auto name = queue.sync([] { return currentThreadName(); });
    EXPECT_EQ(name, "build.tarsel.Qu");
    ASSERT_EQ(order.size(), 100u); // sync ran after everything queued before it
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
    SerialQueue shortLabel("NetworkMonitor");
    EXPECT_EQ(shortLabel.sync([] { return currentThreadName(); }), "NetworkMonitor");
}

TEST(SerialQueueTests, SyncReturnsValuesRethrowsAndRunsInlineFromItsOwnThread) {
    SerialQueue queue("sync-test");
    EXPECT_EQ(queue.sync([] { return 7; }), 7);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
    // Nested sync on the same queue would deadlock a dispatch queue; here it runs inline.
    const int nested = queue.sync([&] { return queue.sync([&] { return queue.isCurrent() ? 1 : 0; }) + 1; });
    EXPECT_EQ(nested, 2);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTests, AsyncAfterRunsWhenTheManualClockReachesTheDelay) {
    ManualClock clock;
    SerialQueue queue("timers", clock);
    std::atomic<int> fired{0};
    queue.asyncAfter(5s, [&] { fired += 1; });
    queue.asyncAfter(2s, [&] { fired += 10; });
    clock.advance(4s);
    queue.sync([] {}); // let the queue run what the clock handed it
    EXPECT_EQ(fired.load(), 10);
    clock.advance(1s);
    queue.sync([] {});
    EXPECT_EQ(fired.load(), 11);
}

TEST(SerialQueueTests, DestructionRunsQueuedWorkAndDropsPendingTimers) {
    ManualClock clock;
    std::atomic<int> ran{0};
    {
        SerialQueue queue("teardown", clock);
        queue.asyncAfter(1s, [&] { ran += 100; });
        for (int i = 0; i < 10; ++i) {
            queue.async([&] { ran += 1; });
        }
    }
    EXPECT_EQ(clock.pendingTimers(), 0u);
    clock.advance(2s);
    EXPECT_EQ(ran.load(), 10);
}

TEST(SerialQueueTests, AQueueMayGoAsSoonAsWorkPostedFromAnotherThreadHasRun) {
    // A recorder's finish hops from one of its queues to another and answers from there; its owner may
    // release the recorder, queues and all, the moment the answer arrives.
    for (int round = 0; round < 200; ++round) {
        auto queue = std::make_unique<SerialQueue>("build.tarsel.Quorvia.test");
        SerialQueue* target = queue.get();
        std::promise<void> ran;
        std::thread poster([target, &ran] { target->async([&ran] { ran.set_value(); }); });
        ran.get_future().wait();
        queue.reset();
        poster.join();
    }
}

TEST(SerialQueueTests, TasksCanHopOntoAQueue) {
    SerialQueue queue("hop-target");
    const bool onQueue = syncWait([&]() -> Task<bool> {
        co_await hop(queue);
        co_return queue.isCurrent() && currentThreadName() == "hop-target";
    });
    EXPECT_TRUE(onQueue);
}

TEST(SerialQueueTests, WorkLeftWhenTheQueueIsDestroyedFromItsOwnThreadNeverReachesTheFreedQueue) {
    auto queue = std::make_unique<SerialQueue>("self-destroy");
    auto bothQueued = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<Executor*>>();
    auto executorOfLeftWork = finished->get_future();
    queue->async([&queue, queued = bothQueued->get_future().share()] {
        queued.wait();
        queue.reset();
    });
    queue->async([finished] {
        // Queued before the destruction, so it still runs; what it posts back is dropped.
        Executor* here = currentExecutor();
        if (here != nullptr) {
            here->post([] { ADD_FAILURE() << "work ran on a destroyed queue"; });
        }
        finished->set_value(here);
    });
    bothQueued->set_value();
    EXPECT_NE(executorOfLeftWork.get(), nullptr);
}

} // namespace
} // namespace qv
