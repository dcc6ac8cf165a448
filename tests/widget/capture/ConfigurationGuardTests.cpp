/*
 * Checks a guard that one operation holds at a time while others wait, either to take it or just
 * to see it free. Each operation is a coroutine that hops to the strand, passes the guard and adds
 * a line to a shared list, so the list gives the order in which they got through. An observable
 * mirrors whether the guard is held.
 */
#include "widget/capture/ConfigurationGuard.h"

#include "platform/async/Hop.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

class ConfigurationGuardTests : public testing::Test {
protected:
    // Takes the guard (or only waits for it to be free), notes it, and gives it back when `hold` is false.
    Task<void> operation(std::string name, bool takes, bool hold = false) {
        // The guard and the event list are touched on the strand only, so the hop has to come
        // first.
        co_await hop(strand);
        if (takes) {
            co_await guard.take();
        } else {
            co_await guard.untilFree();
        }
        events.push_back(name + (guard.isHeld() ? " holds" : " goes on"));
        if (takes && !hold) {
            guard.release();
        }
    }
    void release() {
        TaskHandle<void> done = spawn(executor, [this]() -> Task<void> {
            co_await hop(strand);
            guard.release();
        });
        executor.runUntilIdle();
        ASSERT_TRUE(done.isDone());
    }

    ManualExecutor executor;
    SerialExecutor strand{executor, "guard"};
    Observable<bool> shown{false};
    // Declared after the strand and the observable it refers to, so it is built after them and
    // destroyed before them.
    ConfigurationGuard guard{strand, &shown};
    std::vector<std::string> events;
};

// The first release wakes a waiter that keeps the guard, so the reader and the second taker go on
// waiting. The second release finds the reader next, which passes without holding, and then the
// second taker, which takes and releases in one go.
TEST_F(ConfigurationGuardTests, WaitersGoOnOnlyOnceTheHolderLetsGoInTheOrderTheyCame) {
    int notices = 0;
    ObserverToken token = shown.observe([&](bool) { ++notices; });
    TaskHandle<void> holder = spawn(executor, operation("holder", true, true));
    executor.runUntilIdle();
    ASSERT_TRUE(holder.isDone());
    EXPECT_TRUE(shown.get());

    TaskHandle<void> first = spawn(executor, operation("first", true, true));
    TaskHandle<void> reader = spawn(executor, operation("reader", false));
    TaskHandle<void> second = spawn(executor, operation("second", true));
    executor.runUntilIdle();
    EXPECT_FALSE(first.isDone() || reader.isDone() || second.isDone());
    EXPECT_EQ(events, std::vector<std::string>{"holder holds"});

    // The first waiter takes the guard; the others find it held again and go on waiting.
    release();
    EXPECT_TRUE(first.isDone());
    EXPECT_FALSE(reader.isDone() || second.isDone());
    EXPECT_TRUE(shown.get());

    release();
    EXPECT_TRUE(reader.isDone() && second.isDone());
    EXPECT_EQ(events,
              (std::vector<std::string>{"holder holds", "first holds", "reader goes on", "second holds"}));
    EXPECT_FALSE(shown.get());
    // Holder, first and second each cause two changes, 3 * 2 = 6. The reader causes none, and
    // neither does registering the observer.
    EXPECT_EQ(notices, 6); // held and free once per holder
}

TEST_F(ConfigurationGuardTests, AFreeGuardIsTakenOrPassedWithoutSuspending) {
    TaskHandle<void> pass = spawn(executor, operation("pass", false));
    TaskHandle<void> take = spawn(executor, operation("take", true, true));
    executor.runUntilIdle();
    EXPECT_TRUE(pass.isDone() && take.isDone());
    EXPECT_EQ(events, (std::vector<std::string>{"pass goes on", "take holds"}));
    // The taker kept the guard, so it is given back before the fixture is destroyed.
    release();
}

} // namespace
} // namespace qv
