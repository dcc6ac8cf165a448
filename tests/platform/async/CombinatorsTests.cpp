/*
 * Exercises race, whenAll and withTimeout on a ManualExecutor and ManualClock, so the order in
 * which children finish is fixed by their sleep durations. The helper coroutines append to ended_
 * as they end, and the tests compare that log with the moment the combinator returns. The rule
 * running through them is that a combinator reports its outcome only after its children have
 * ended, including those it cancelled.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/Async.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class CombinatorsTests : public ::testing::Test {
protected:
    /// Sleeps `d`, then returns `value`; records how it ended.
    Task<int> sleeper(Clock::Duration d, int value) {
        try {
            co_await sleepFor(d);
        } catch (const CancellationError&) {
            ended_.push_back("cancelled " + std::to_string(value));
            // Rethrown so that the combinator still sees the task end by cancellation; the catch
            // exists only to log it.
            throw;
        }
        ended_.push_back("finished " + std::to_string(value));
        co_return value;
    }

    // Logs only when it really fails. If it is cancelled during the sleep nothing is recorded, so
    // tests must prove that case in another way, such as by counting pending timers.
    Task<int> failsAfter(Clock::Duration d, std::string message) {
        co_await sleepFor(d);
        ended_.push_back("failed " + message);
        throw std::runtime_error(message);
    }

    ManualExecutor executor_;
    ManualClock clock_;
    Clock::Scope clockScope_{clock_};
    std::vector<std::string> ended_;
};

TEST_F(CombinatorsTests, RaceReturnsTheFirstAndCancelsAndAwaitsTheLoser) {
    auto handle = spawn(executor_, [&]() -> Task<int> {
        const int winner = co_await race(sleeper(5s, 1), sleeper(2s, 2));
        ended_.push_back("race returned");
        co_return winner;
    });
    // Starts the task, arms both sleeps at time 0, then moves to 2 s, where the second racer wins
    // and the first is cancelled with 3 s left.
    clock_.advance(2s, executor_);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.get(), 2);
    // The loser ended (by cancellation) before race returned.
    EXPECT_EQ(ended_, (std::vector<std::string>{"finished 2", "cancelled 1", "race returned"}));
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(CombinatorsTests, RaceWaitsForALoserThatIgnoresCancellation) {
    std::optional<Continuation<int>> stubborn;
    auto handle = spawn(executor_, [&]() -> Task<int> {
        // A continuation does not respond to cancellation, so this racer stays pending after the
        // sleeper has won.
        co_return co_await race(sleeper(1s, 1), withContinuation<int>([&](Continuation<int> c) {
                                    stubborn.emplace(std::move(c));
                                }));
    });
    clock_.advance(1s, executor_);
    EXPECT_FALSE(handle.isDone()); // the loser has not ended yet
    // Lets the loser end. Its 99 is discarded, and the race returns the winner's 1.
    stubborn->resume(99);
    executor_.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.get(), 1);
}

TEST_F(CombinatorsTests, RaceFirstFailureDecides) {
    auto handle = spawn(
        executor_, [&]() -> Task<int> { co_return co_await race(sleeper(5s, 1), failsAfter(1s, "boom")); });
    clock_.advance(1s, executor_);
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.get(), std::runtime_error);
    // A failure also settles the race: the other racer is cancelled, and the exception reaches the
    // caller once it has ended.
    EXPECT_EQ(ended_, (std::vector<std::string>{"failed boom", "cancelled 1"}));
}

TEST_F(CombinatorsTests, CancellingTheCallerCancelsEveryRacer) {
    auto handle =
        spawn(executor_, [&]() -> Task<int> { co_return co_await race(sleeper(5s, 1), sleeper(6s, 2)); });
    // Gets both racers into their sleeps first, so that the cancellation has to reach two
    // suspended children.
    executor_.runUntilIdle();
    handle.cancel();
    executor_.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    EXPECT_THROW(handle.get(), CancellationError);
    // Only the count is checked, so the order in which the two cancelled racers unwind is left
    // open.
    EXPECT_EQ(ended_.size(), 2u);
    EXPECT_EQ(clock_.pendingTimers(), 0u);
}

TEST_F(CombinatorsTests, WhenAllReturnsEveryValueInOrder) {
    auto handle = spawn(executor_, [&]() -> Task<std::vector<int>> {
        std::vector<Task<int>> tasks;
        // The sleeps end in the order 2, 3, 1, so a result of {1, 2, 3} shows that values are
        // placed by task position, not by completion.
        tasks.push_back(sleeper(3s, 1));
        tasks.push_back(sleeper(1s, 2));
        tasks.push_back(sleeper(2s, 3));
        co_return co_await whenAll(std::move(tasks));
    });
    clock_.advance(3s, executor_);
    EXPECT_EQ(handle.get(), (std::vector<int>{1, 2, 3}));

    // Tasks of different types passed as separate arguments come back as a tuple in argument
    // order.
    auto mixed = spawn(executor_, [&]() -> Task<std::tuple<int, std::string>> {
        co_return co_await whenAll(sleeper(1s, 7), []() -> Task<std::string> {
            co_return "text";
        }());
    });
    clock_.advance(1s, executor_);
    EXPECT_EQ(mixed.get(), std::make_tuple(7, std::string("text")));

    auto none = spawn(
        executor_, []() -> Task<std::vector<int>> { co_return co_await whenAll(std::vector<Task<int>>{}); });
    // No time needs to pass: with nothing to wait for, the result is an empty vector.
    executor_.runUntilIdle();
    EXPECT_TRUE(none.get().empty());
}

TEST_F(CombinatorsTests, WhenAllFirstFailureCancelsTheRestAndPropagatesAfterAllEnded) {
    auto handle = spawn(executor_, [&]() -> Task<void> {
        std::vector<Task<int>> tasks;
        tasks.push_back(sleeper(10s, 1));
        tasks.push_back(failsAfter(1s, "first"));
        tasks.push_back(failsAfter(2s, "second"));
        co_await whenAll(std::move(tasks));
    });
    // At 1 s "first" fails, which cancels the 10 s sleeper and the task due to fail at 2 s. Since
    // "second" never gets to throw, only one error exists to pass on.
    clock_.advance(1s, executor_);
    ASSERT_TRUE(handle.isDone());
    try {
        handle.get();
        FAIL() << "expected the first failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_EQ(ended_, (std::vector<std::string>{"failed first", "cancelled 1"}));
    EXPECT_EQ(clock_.pendingTimers(), 0u); // the "second" sleeper was cancelled as well
}

TEST_F(CombinatorsTests, WithTimeoutCancelsTheSlowOperationAndThrowsTimeoutError) {
    auto slow = spawn(executor_, [&]() -> Task<int> { co_return co_await withTimeout(2s, sleeper(5s, 1)); });
    clock_.advance(2s, executor_);
    ASSERT_TRUE(slow.isDone());
    try {
        slow.get();
        FAIL() << "expected a time-out";
    } catch (const TimeoutError& error) {
        // The message gives the limit in milliseconds, so 2 s reads as 2000 ms, while limit()
        // still compares equal to the original duration.
        EXPECT_STREQ(error.what(), "operation timed out after 2000 ms");
        EXPECT_EQ(error.limit(), 2s);
    }
    EXPECT_EQ(ended_, (std::vector<std::string>{"cancelled 1"}));

    auto fast = spawn(executor_, [&]() -> Task<int> { co_return co_await withTimeout(2s, sleeper(1s, 5)); });
    clock_.advance(1s, executor_);
    EXPECT_EQ(fast.get(), 5);
    // The operation finished with 1 s to spare, so the unused time-out timer must have been
    // removed as well.
    EXPECT_EQ(clock_.pendingTimers(), 0u);

    auto failing = spawn(
        executor_, [&]() -> Task<int> { co_return co_await withTimeout(2s, failsAfter(1s, "own error")); });
    clock_.advance(1s, executor_);
    // The operation fails at 1 s, before the 2 s limit, so its own exception comes through rather
    // than TimeoutError.
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST_F(CombinatorsTests, RacersRunOnTheCallersStrandAndItResumesThere) {
    SerialExecutor actor(executor_, "actor");
    std::vector<bool> onActor;
    auto handle = spawn(executor_, [&]() -> Task<int> {
        // From here on the coroutine runs on the strand, which is what the racers are expected to
        // inherit.
        co_await hop(actor);
        auto check = [&]() -> Task<int> {
            onActor.push_back(actor.isCurrent());
            co_await sleepFor(1s);
            onActor.push_back(actor.isCurrent());
            co_return 1;
        };
        const int value = co_await race(check(), sleeper(3s, 2));
        onActor.push_back(actor.isCurrent());
        co_return value;
    });
    clock_.advance(1s, executor_);
    EXPECT_EQ(handle.get(), 1);
    // The three entries are the racer's start, its resumption after the sleep, and the caller's
    // resumption after the race.
    EXPECT_EQ(onActor, (std::vector<bool>{true, true, true}));
}

} // namespace
} // namespace qv
