/*
 * Checks how one cache answers overlapping requests from a stored value, a running fetch or a new
 * fetch. The requests state a maximum age, whether a stale value will do, and optionally a floor,
 * the earliest moment at which the fetch may have begun. Most tests script the length and outcome
 * of the fetches and move a manual clock, so values, fetch counts and log lines are exact; the
 * last one uses real threads. A fetch yields its own number, which shows directly which one
 * answered a request.
 */
#include "widget/targets/CoalescingStaleCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/async/ManualExecutor.h"
#include "platform/async/Sleep.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "support/LogCapture.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Cache = CoalescingStaleCache<int>;

// The defaults also serve fetches past the end of a script: 100 ms, then success.
struct ScriptedFetch {
    Clock::Duration duration = 100ms;
    bool fails = false;
};

// A cache whose n-th fetch (from 1) sleeps on the manual clock for its scripted time, then yields n or
// throws.
class CacheFixture : public ::testing::Test {
protected:
    // The script and the fetch counter belong to the fixture and not to the cache. A second cache
    // in the same test replaces the script but continues the count, unless the test resets it.
    std::shared_ptr<Cache> makeCache(std::vector<ScriptedFetch> script, std::string name = "Test") {
        script_ = std::move(script);
        return Cache::create(
            std::move(name),
            [this](bool) -> Task<int> {
                // Counted when the fetch starts, before the sleep, so the tests can see a running
                // fetch in fetches_.
                int n = ++fetches_;
                ScriptedFetch step = n <= static_cast<int>(script_.size()) ? script_[n - 1] : ScriptedFetch{};
                co_await sleepFor(clock_, step.duration);
                if (step.fails) {
                    throw std::runtime_error("enumeration failed");
                }
                co_return n;
            },
            executor_, clock_);
    }
    TaskHandle<int> request(const std::shared_ptr<Cache>& cache, Clock::Duration maxAge, bool allowStale,
                            std::optional<Clock::ContinuousTime> notBefore = std::nullopt,
                            bool variant = true) {
        auto handle = spawn(executor_, cache->value(variant, maxAge, allowStale, notBefore));
        // Runs whatever needs no time to pass. A handle that is done on return was therefore
        // answered at once; one that is not done waits for a fetch.
        executor_.runUntilIdle();
        return handle;
    }
    void advance(Clock::Duration d) { clock_.advance(d, executor_); }

    ManualExecutor executor_;
    ManualClock clock_;
    LogCapture logs_;
    std::vector<ScriptedFetch> script_;
    int fetches_ = 0;
};

TEST_F(CacheFixture, ConcurrentRequestsShareOneFetchAndSlowWaitsAreLogged) {
    auto cache = makeCache({{1500ms}});
    auto first = request(cache, 20s, true);
    auto second = request(cache, 20s, true);
    advance(1500ms);
    ASSERT_TRUE(first.isDone() && second.isDone());
    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 1);
    EXPECT_EQ(fetches_, 1);
    // Joiners are the requests beyond the one that started the fetch, so two callers give 1. The
    // blocked line is written per caller and appears twice.
    EXPECT_TRUE(logs_.contains("[Test] fetch#1 variant=true ok in 1500ms joiners=1")) << logs_.dump();
    EXPECT_EQ(logs_.count("[Test] caller blocked 1500ms on variant=true"), 2u);

    // Young enough: answered from the stored value; the other variant has its own entry.
    EXPECT_EQ(request(cache, 20s, false).get(), 1);
    // The value is 2 because the fixture numbers fetches across both variants.
    auto other = request(cache, 20s, false, std::nullopt, false);
    advance(100ms);
    EXPECT_EQ(other.get(), 2);
}

TEST_F(CacheFixture, FreshnessRulesDecideBetweenStoredValueJoinAndNewFetch) {
    auto cache = makeCache({{100ms}, {2s}, {100ms}});
    auto first = request(cache, 0s, false);
    advance(100ms);
    EXPECT_EQ(first.get(), 1);

    // Max age zero without stale values never returns the stored value.
    auto fresh = request(cache, 0s, false);
    EXPECT_FALSE(fresh.isDone());
    EXPECT_EQ(fetches_, 2);

    // Stale allowed: the old value at once, joining the running refresh rather than starting another.
    advance(1s);
    // The stored value is now at least 1 s old, over the 500 ms limit, but stale values are
    // allowed. Both callers get 1 immediately and still count as joiners of fetch 2, hence
    // joiners=2 in its log line.
    auto stale1 = request(cache, 500ms, true);
    auto stale2 = request(cache, 500ms, true);
    ASSERT_TRUE(stale1.isDone() && stale2.isDone());
    EXPECT_EQ(stale1.get(), 1);
    EXPECT_EQ(stale2.get(), 1);
    EXPECT_EQ(fetches_, 2);
    advance(1s);
    EXPECT_EQ(fresh.get(), 2);
    EXPECT_TRUE(logs_.contains("[Test] fetch#2 variant=true ok in 2000ms joiners=2")) << logs_.dump();

    // Stale without an expiry-free entry and without stale values waits for a new fetch.
    advance(1s);
    // One second after fetch 2 ended its value is too old for 500 ms, and with stale values ruled
    // out the caller has to wait for fetch 3.
    auto late = request(cache, 500ms, false);
    EXPECT_FALSE(late.isDone());
    advance(100ms);
    EXPECT_EQ(late.get(), 3);
}

TEST_F(CacheFixture, AFloorLaterThanTheRunningFetchWaitsItOutThenFetchesAgain) {
    auto cache = makeCache({{1s}, {1s}});
    auto early = request(cache, 0s, false);
    advance(300ms);
    // Fetch 1 began at 0 ms and the floor is 300 ms, so its result cannot serve these two callers
    // even though it has yet to arrive. They wait until it ends at 1000 ms and then share fetch 2,
    // which ends at 2000 ms.
    auto floor = clock_.continuousNow();
    auto needsFresh1 = request(cache, 0s, false, floor);
    auto needsFresh2 = request(cache, 0s, false, floor);
    EXPECT_EQ(
        logs_.count("[Test] waiting out too-early fetch#1 variant=true before starting the one callers need"),
        1u);
    EXPECT_EQ(fetches_, 1) << "no second enumeration runs beside the too-early one";
    advance(700ms);
    EXPECT_EQ(early.get(), 1);
    EXPECT_FALSE(needsFresh1.isDone());
    EXPECT_EQ(fetches_, 2);
    advance(1s);
    EXPECT_EQ(needsFresh1.get(), 2);
    EXPECT_EQ(needsFresh2.get(), 2);

    // A stored value whose fetch began before the floor is not used either.
    auto floor2 = clock_.continuousNow() + 1ms;
    advance(1ms);
    auto refresh = request(cache, 20s, true, floor2);
    EXPECT_FALSE(refresh.isDone());
    advance(100ms);
    EXPECT_EQ(refresh.get(), 3);
}

TEST_F(CacheFixture, ChurnAlarmIsRaisedOnceForSixSupersededFetchesWithinTwoMinutes) {
    auto cache = makeCache(std::vector<ScriptedFetch>(20, ScriptedFetch{1s}));
    const std::string alarm =
        "[Test] enumeration churn: 6 superseded fetches in the last 120s — callers keep "
        "demanding enumerations fresher than the one in flight (flapping display-change "
        "notifications?)";
    // A round supersedes one fetch: the plain request starts it, and 100 ms later the floor asks
    // for a newer one. Both end within 1.9 s, so 3 s is enough. Eight rounds take 24.8 s and stay
    // inside the two-minute window; the sixth, i = 5, raises the alarm and the last two must not
    // repeat it.
    for (int i = 0; i < 8; ++i) {
        auto plain = request(cache, 0s, false);
        advance(100ms);
        auto floored = request(cache, 0s, false, clock_.continuousNow());
        advance(3s);
        ASSERT_TRUE(plain.isDone() && floored.isDone());
        EXPECT_EQ(logs_.count(alarm), i >= 5 ? 1u : 0u) << "round " << i;
    }
}

TEST_F(CacheFixture, AFailedFetchIsThrownToEveryWaiterAndLeavesTheStoredValue) {
    auto cache = makeCache({{10ms}, {10ms, true}});
    auto first = request(cache, 0s, false);
    advance(10ms);
    EXPECT_EQ(first.get(), 1);
    auto a = request(cache, 0s, false);
    auto b = request(cache, 0s, false);
    advance(10ms);
    EXPECT_THROW(a.get(), std::runtime_error);
    EXPECT_THROW(b.get(), std::runtime_error);
    EXPECT_TRUE(logs_.contains("[Test] fetch#2 variant=true failed in 10ms joiners=1")) << logs_.dump();
    // The failure neither removed nor replaced the stored 1, which is still well within 20 s.
    EXPECT_EQ(request(cache, 20s, false).get(), 1);
}

TEST_F(CacheFixture, SlowFetchesAreMarkedAndAnEmptyNameSilencesEveryLine) {
    auto cache = makeCache({{3200ms}});
    auto slow = request(cache, 0s, false);
    advance(3200ms);
    EXPECT_EQ(slow.get(), 1);
    EXPECT_TRUE(logs_.contains("[Test] SLOW fetch#1 variant=true ok in 3200ms joiners=0")) << logs_.dump();
    EXPECT_TRUE(logs_.contains("[Test] caller blocked 3200ms on variant=true"));

    logs_.clear();
    // Makes the next fetch number 1 again, so that it takes the failing step of the new one-step
    // script and not the default one.
    fetches_ = 0;
    auto quiet = makeCache({{3200ms, true}}, "");
    auto failed = request(quiet, 0s, false);
    advance(3200ms);
    EXPECT_THROW(failed.get(), std::runtime_error);
    EXPECT_EQ(logs_.size(), 0u) << logs_.dump();
}

// Many threads asking at once on a real pool: every answer is a value some fetch produced, and the strand
// keeps the bookkeeping consistent (run under TSan).
TEST(CoalescingStaleCacheHammer, ConcurrentCallersOnARealPool) {
    ThreadPool pool(4);
    std::atomic<int> fetches{0};
    auto cache = Cache::create(
        "", [&](bool) -> Task<int> { co_return ++fetches; }, pool, Clock::system());
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value, because the loop changes it while the threads
        // run. It picks the variant, and the remainders of i mix floors, zero ages and stale
        // answers.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::optional<Clock::ContinuousTime> floor;
                if (i % 5 == 0) {
                    floor = Clock::system().continuousNow();
                }
                int v = syncWait(cache->value(t % 2 == 0, i % 3 == 0 ? 0ms : 20s, i % 2 == 0, floor));
                // The counter is read after the answer arrived, so it has already reached the
                // number of the fetch that produced the value.
                if (v >= 1 && v <= fetches.load()) {
                    ++answered;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Waits out any refresh a stale answer left running, so none outlives the test.
    for (bool variant : {true, false}) {
        (void)syncWait(cache->value(variant, 0ms, false, Clock::system().continuousNow()));
    }
    EXPECT_EQ(answered.load(), 6 * 200);
    EXPECT_LT(fetches.load(), 6 * 200) << "requests were merged";
}

} // namespace
} // namespace qv
