#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/async/Async.h"

namespace qv {
namespace {

/// A minimal actor: state owned by its strand, every method hops there first.
class Counter {
public:
    explicit Counter(Executor& underlying) : executor_(underlying, "counter") {}

    /// Reads, awaits `pause` (a suspension point), then writes: the actor stays consistent only because each
    /// segment between awaits runs alone, and it is reentrant at the await.
    Task<int> increment(Executor* elsewhere) {
        co_await hop(executor_);
        enter();
        const int before = value_;
        leave();
        co_await hop(*elsewhere); // suspension: other calls may run on the actor meanwhile
        co_await hop(executor_);
        enter();
        value_ += 1;
        const int after = value_;
        leave();
        co_return after - before;
    }

    Task<int> value() {
        co_await hop(executor_);
        co_return value_;
    }

    int overlaps() const { return overlaps_.load(); }

private:
    void enter() {
        if (inside_.fetch_add(1) != 0) {
            ++overlaps_;
        }
    }
    void leave() { inside_.fetch_sub(1); }

    SerialExecutor executor_;
    int value_ = 0; // plain on purpose: TSan reports any access outside the strand's ordering
    std::atomic<int> inside_{0};
    std::atomic<int> overlaps_{0};
};

TEST(SerialExecutorTests, ActorNeverRunsTwoContinuationsAtOnceOnRealThreads) {
    ThreadPool pool(4);
    ThreadPool elsewhere(2);
    Counter counter(pool);
    constexpr int kCalls = 400;
    std::vector<TaskHandle<int>> handles;
    handles.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
        handles.push_back(spawn(pool, counter.increment(&elsewhere)));
    }
    for (auto& handle : handles) {
        EXPECT_GE(handle.get(), 1);
    }
    EXPECT_EQ(syncWait(counter.value()), kCalls);
    EXPECT_EQ(counter.overlaps(), 0);
}

TEST(SerialExecutorTests, ActorIsReentrantAtAwait) {
    ManualExecutor main;
    SerialExecutor actor(main, "actor");
    std::vector<std::string> log;
    std::optional<Continuation<void>> parked;

    auto slow = [&]() -> Task<void> {
        co_await hop(actor);
        log.push_back("slow: start");
        co_await withContinuation<void>([&](Continuation<void> c) { parked.emplace(std::move(c)); });
        log.push_back("slow: end");
    };
    auto fast = [&]() -> Task<void> {
        co_await hop(actor);
        log.push_back("fast");
    };
    auto a = spawn(main, slow);
    main.runUntilIdle();
    auto b = spawn(main, fast);
    main.runUntilIdle();
    EXPECT_TRUE(b.isDone()); // ran while the first call was suspended on the actor
    EXPECT_FALSE(a.isDone());
    parked->resume();
    main.runUntilIdle();
    EXPECT_TRUE(a.isDone());
    EXPECT_EQ(log, (std::vector<std::string>{"slow: start", "fast", "slow: end"}));
}

TEST(SerialExecutorTests, RunsJobsInOrderAndMarksItselfCurrent) {
    ThreadPool pool(4);
    SerialExecutor strand(pool);
    std::vector<int> order; // touched only on the strand
    std::atomic<int> notCurrent{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 1000; ++i) {
        strand.post([&, i] {
            if (!strand.isCurrent()) {
                ++notCurrent;
            }
            order.push_back(i);
            ++done;
        });
    }
    while (done.load() < 1000) {
        std::this_thread::yield();
    }
    ASSERT_EQ(order.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(order[i], i);
    }
    EXPECT_EQ(notCurrent.load(), 0);
}

TEST(SerialExecutorTests, AStrandDestroyedByItsOwnJobDropsWhatTheJobPostsAfterwards) {
    ManualExecutor underlying;
    auto strand = std::make_unique<SerialExecutor>(underlying, "doomed");
    bool finished = false;
    bool postedWorkRan = false;
    strand->post([&] {
        strand.reset();
        // The rest of this job still runs "on" the strand: a resumption posted there must not reach freed
        // memory.
        Executor* here = currentExecutor();
        ASSERT_NE(here, nullptr);
        here->post([&] { postedWorkRan = true; });
        finished = true;
    });
    underlying.runUntilIdle();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(postedWorkRan);
}

/// The actor and test pattern shown in Async.h.
class Tracker {
public:
    explicit Tracker(Executor& underlying) : executor_(underlying, "tracker") {}
    Task<int> count() {
        co_await hop(executor_);
        co_await sleepFor(std::chrono::seconds(1));
        co_return count_;
    }

private:
    SerialExecutor executor_;
    int count_ = 0;
};

TEST(SerialExecutorTests, DocumentedTestPatternRunsAnActorOnTheManualExecutorAndClock) {
    ManualExecutor main;
    ManualClock clock;
    Clock::Scope clockScope(clock);
    MainExecutor::Scope mainScope(main);
    Tracker tracker(main);
    auto handle = spawn(main, tracker.count());
    clock.advance(std::chrono::milliseconds(999), main);
    EXPECT_FALSE(handle.isDone());
    clock.advance(std::chrono::milliseconds(1), main);
    ASSERT_TRUE(handle.isDone());
    EXPECT_EQ(handle.get(), 0);
}

} // namespace
} // namespace qv
