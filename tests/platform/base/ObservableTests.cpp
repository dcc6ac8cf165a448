/*
 * Checks a value holder that tells its observers about writes: set() notifies and returns true
 * only if the value differs, while setAlways() notifies regardless. Observers run inside the
 * write, on the writing thread, and may write again or drop tokens from there. Resetting a token
 * from a different thread blocks until a running call has ended, which lets a callback capture
 * locals by reference.
 */
#include "platform/base/Observable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qv {
namespace {

TEST(ObservableTest, NotifiesOnlyOnARealChange) {
    Observable<int> value(1);
    std::vector<int> seen;
    // Registering does not deliver the current value: the first entry in seen is 2, not 1.
    auto token = value.observe([&](const int& v) { seen.push_back(v); });

    EXPECT_FALSE(value.set(1));
    EXPECT_TRUE(value.set(2));
    EXPECT_FALSE(value.set(2));
    EXPECT_TRUE(value.set(3));
    value.setAlways(3);
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 3}));
    EXPECT_EQ(value.get(), 3);
}

TEST(ObservableTest, SetAlwaysWorksForValuesWithoutEquality) {
    // Two std::function objects cannot be compared with ==, so this compiles only while equality
    // is needed by set() alone.
    Observable<std::function<void()>> callback;
    int calls = 0;
    auto token = callback.observe([&](const std::function<void()>& f) { f(); });
    callback.setAlways([&] { ++calls; });
    callback.setAlways([&] { calls += 10; });
    // The observer invokes each stored function once: 1 + 10. Calling the stored one directly then
    // adds 10 more.
    EXPECT_EQ(calls, 11);
    callback.get()();
    EXPECT_EQ(calls, 21);
}

TEST(ObservableTest, ObserversSeeTheStoredValueAndMayWriteReentrantly) {
    Observable<int> value(0);
    std::vector<std::string> order;
    // Clamps to 10, which itself notifies (re-entrant set from inside an observer).
    auto clamp = value.observe([&](const int& v) {
        order.push_back("clamp " + std::to_string(v));
        // The nested call receives 10 and fails this test, which ends the recursion.
        if (v > 10) {
            value.set(10);
        }
    });
    auto log = value.observe([&](const int& v) {
        order.push_back("log " + std::to_string(v) + "/" + std::to_string(value.get()));
    });
    value.set(42);
    EXPECT_EQ(value.get(), 10);
    // The nested set(10) runs both observers to the end before the outer delivery goes on. The
    // outer log call is still handed 42, though get() already returns 10.
    EXPECT_EQ(order, (std::vector<std::string>{"clamp 42", "clamp 10", "log 10/10", "log 42/10"}));
}

TEST(ObservableTest, TokensRemoveObserversEvenDuringDelivery) {
    Observable<int> value(0);
    std::vector<std::string> calls;
    ObserverToken second;
    auto first = value.observe([&](const int&) {
        calls.push_back("first");
        second.reset(); // removes the next observer before its turn
    });
    second = value.observe([&](const int&) { calls.push_back("second"); });
    ObserverToken self;
    self = value.observe([&](const int&) {
        calls.push_back("self");
        self.reset(); // removing itself while running is fine
    });

    value.set(1);
    value.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "first"}));
    EXPECT_EQ(value.observerCount(), 1u);
    first.reset();
    EXPECT_EQ(value.observerCount(), 0u);
}

TEST(ObservableTest, ResetWaitsForACallRunningOnAnotherThread) {
    Observable<int> value(0);
    std::atomic<bool> entered = false;
    std::atomic<bool> release = false;
    std::atomic<bool> finished = false;
    auto token = value.observe([&](const int&) {
        entered = true;
        while (!release) {
            std::this_thread::yield();
        }
        finished = true;
    });
    std::thread writer([&] { value.set(1); });
    // If reset() came before the callback had started, the callback might never run and finished
    // would stay false.
    while (!entered) {
        std::this_thread::yield();
    }
    // A separate thread has to release the callback, since this one is blocked in reset(). The
    // delay makes it likely that reset() is already waiting by then.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    token.reset();
    // The observer may capture state that dies right after reset(): it must have finished.
    EXPECT_TRUE(finished);
    writer.join();
    releaser.join();
}

TEST(ObservableTest, ATokenMayOutliveItsObservable) {
    ObserverToken token;
    {
        Observable<int> value(0);
        token = value.observe([](const int&) {});
    }
    token.reset();
    EXPECT_FALSE(token);
}

} // namespace
} // namespace qv
