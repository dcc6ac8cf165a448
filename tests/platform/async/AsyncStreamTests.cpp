/*
 * Pins down how AsyncStream carries values from yield() to a consumer awaiting next(), and how a
 * stream ends. Most cases run consumers on a ManualExecutor, so a spawned coroutine advances when
 * runUntilIdle() is called and the test decides whether a value meets a waiting consumer or goes
 * to the buffer. Copies of a stream share one state: the test yields and finishes through its own
 * copy while the coroutine iterates another. One case uses a ThreadPool and two producer threads
 * instead, to check that concurrent yields lose nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/async/Async.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Takes the stream by value so the coroutine frame owns a copy that stays valid across
// suspensions. The loop ends on an empty optional, not on a falsy value, so a yielded 0 would
// still be collected.
Task<std::vector<int>> drain(AsyncStream<int> stream) {
    std::vector<int> values;
    while (auto value = co_await stream.next()) {
        values.push_back(*value);
    }
    co_return values;
}

TEST(AsyncStreamTests, DeliversInOrderAndFinishingEndsIterationAfterTheBuffer) {
    ManualExecutor executor;
    AsyncStream<int> stream;
    std::optional<StreamTermination> ended;
    stream.onTermination([&](StreamTermination reason) { ended = reason; });
    // No consumer exists yet, so 1 waits in the buffer until drain() first asks for a value.
    EXPECT_TRUE(stream.yield(1));
    auto consumer = spawn(executor, drain(stream));
    executor.runUntilIdle();
    EXPECT_TRUE(stream.yield(2)); // to the waiting consumer
    EXPECT_TRUE(stream.yield(3));
    stream.finish();
    EXPECT_FALSE(stream.yield(4)); // refused after finish
    // Termination is reported from within finish(), before the consumer has been resumed to
    // collect 2 and 3.
    EXPECT_EQ(ended, StreamTermination::finished);
    executor.runUntilIdle();
    EXPECT_EQ(consumer.get(), (std::vector<int>{1, 2, 3}));
}

TEST(AsyncStreamTests, NewestKeepsOnlyTheNewestValues) {
    ManualExecutor executor;
    struct Case {
        std::size_t limit;
        std::vector<int> expected;
    };
    // With a limit of 3, yielding 4 pushes out 1, 5 pushes out 2 and 6 pushes out 3, leaving 4, 5,
    // 6. The limit of 10 is never reached, so all six values stay.
    for (const auto& c : {Case{3, {4, 5, 6}}, Case{1, {6}}, Case{0, {}}, Case{10, {1, 2, 3, 4, 5, 6}}}) {
        AsyncStream<int> stream(StreamBuffering::newest(c.limit));
        for (int i = 1; i <= 6; ++i) {
            stream.yield(i);
        }
        EXPECT_EQ(stream.buffered(), c.expected.size());
        stream.finish();
        auto consumer = spawn(executor, drain(stream));
        executor.runUntilIdle();
        EXPECT_EQ(consumer.get(), c.expected) << "newest(" << c.limit << ")";
    }
}

TEST(AsyncStreamTests, NewestZeroStillHandsAValueToAWaitingConsumer) {
    ManualExecutor executor;
    AsyncStream<int> stream(StreamBuffering::newest(0));
    auto consumer =
        spawn(executor, [stream]() -> Task<std::optional<int>> { co_return co_await stream.next(); });
    executor.runUntilIdle();
    // The consumer is already suspended in next(), so 8 goes straight to it and needs no buffer
    // slot.
    stream.yield(8);
    executor.runUntilIdle();
    EXPECT_EQ(consumer.get(), 8);
}

TEST(AsyncStreamTests, ACancelledConsumerStopsAndTerminatesTheStream) {
    ManualExecutor executor;
    AsyncStream<int> stream;
    std::optional<StreamTermination> ended;
    stream.onTermination([&](StreamTermination reason) { ended = reason; });
    std::vector<int> seen;
    auto consumer = spawn(executor, [&, stream]() -> Task<void> {
        while (auto value = co_await stream.next()) {
            seen.push_back(*value);
        }
    });
    stream.yield(1);
    executor.runUntilIdle();
    // The consumer has taken 1 and is suspended in next() again; cancelling makes that wait throw,
    // which ends the loop.
    consumer.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(consumer.isDone());
    EXPECT_THROW(consumer.get(), CancellationError);
    EXPECT_EQ(seen, std::vector<int>{1});
    EXPECT_EQ(ended, StreamTermination::cancelled);
    EXPECT_FALSE(stream.yield(2));
}

TEST(AsyncStreamTests, DroppingEveryCopyReportsCancelledTermination) {
    // Declared outside the inner scope because the callback writes to it while the stream is being
    // destroyed.
    std::optional<StreamTermination> ended;
    {
        AsyncStream<int> stream;
        stream.onTermination([&](StreamTermination reason) { ended = reason; });
    }
    EXPECT_EQ(ended, StreamTermination::cancelled);
}

TEST(AsyncStreamTests, ProducersOnOtherThreadsLoseNothingWhenUnbounded) {
    ThreadPool pool(2);
    AsyncStream<int> stream;
    constexpr int kPerProducer = 2000;
    auto consumer = spawn(pool, [stream]() -> Task<long> {
        long sum = 0;
        while (auto value = co_await stream.next()) {
            sum += *value;
        }
        co_return sum;
    });
    std::thread a([&] {
        for (int i = 1; i <= kPerProducer; ++i) {
            stream.yield(i);
        }
    });
    std::thread b([&] {
        for (int i = 1; i <= kPerProducer; ++i) {
            stream.yield(-i);
        }
    });
    a.join();
    b.join();
    // Both producers are joined first, since a yield arriving after finish() would be refused and
    // upset the sum.
    stream.yield(5);
    stream.finish();
    // Each i is matched by a -i, so only the final 5 remains; losing a single -7, for example,
    // would give 12.
    EXPECT_EQ(consumer.get(), 5);
}

TEST(AsyncStreamTests, TwoConcurrentConsumersAreAProgrammingError) {
    ManualExecutor executor;
    AsyncStream<int> stream;
    auto first =
        spawn(executor, [stream]() -> Task<std::optional<int>> { co_return co_await stream.next(); });
    auto second =
        spawn(executor, [stream]() -> Task<std::optional<int>> { co_return co_await stream.next(); });
    // The first task runs first and occupies next(); the second then finds a consumer already
    // waiting and gets the error, while the first stays usable.
    executor.runUntilIdle();
    EXPECT_THROW(second.get(), std::logic_error);
    stream.finish();
    executor.runUntilIdle();
    EXPECT_EQ(first.get(), std::nullopt);
}

} // namespace
} // namespace qv
