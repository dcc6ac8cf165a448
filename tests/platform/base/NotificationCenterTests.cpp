/*
 * Checks that a post calls matching observers at once on the posting thread, while an observer
 * registered with an executor has its calls queued there. A registration lasts as long as the
 * ObserverToken that addObserver returns, so the tests keep tokens in locals even where nothing
 * reads them again. Callbacks may reset tokens, register observers or post again in the middle of
 * a delivery, and the recorded call order shows how such changes affect the post in progress.
 */
#include "platform/async/ManualExecutor.h"
#include "platform/base/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qv {
namespace {

constexpr const char* kQueueChanged = "build.tarsel.Quorvia.uploadQueueChanged";
constexpr const char* kQueueIdle = "build.tarsel.Quorvia.uploadQueueIdle";

TEST(NotificationCenterTest, DeliversByNameOnThePostingThread) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto poster = std::this_thread::get_id();
    auto changed = center.addObserver(kQueueChanged, [&](const Notification& n) {
        EXPECT_EQ(std::this_thread::get_id(), poster);
        seen.push_back("changed " + n.userInfo.dump());
    });
    // Hears both posts. For kQueueChanged it runs after the observer above, because delivery
    // follows the order of registration.
    auto all = center.addObserver("", [&](const Notification& n) { seen.push_back("all " + n.name); });

    center.post(kQueueChanged, {{"warning", "x"}});
    center.post(kQueueIdle);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"changed {\"warning\":\"x\"}", "all " + std::string(kQueueChanged),
                                        "all " + std::string(kQueueIdle)}));
}

TEST(NotificationCenterTest, FiltersByObjectWhenAsked) {
    NotificationCenter center;
    int a = 0;
    int b = 0;
    int fromA = 0;
    int any = 0;
    // Only the address of a matters, as the identity to match. Of the three posts, with &a, with
    // &b and with no object, this observer gets 1 and the unfiltered one gets 3.
    auto onlyA = center.addObserver(
        "n", [&](const Notification&) { ++fromA; }, &a);
    auto anyone = center.addObserver("n", [&](const Notification&) { ++any; });
    center.post("n", {}, &a);
    center.post("n", {}, &b);
    center.post("n");
    EXPECT_EQ(fromA, 1);
    EXPECT_EQ(any, 3);
}

TEST(NotificationCenterTest, TokensMayBeResetDuringDelivery) {
    NotificationCenter center;
    std::vector<std::string> calls;
    ObserverToken second;
    ObserverToken self;
    auto first = center.addObserver("n", [&](const Notification&) {
        calls.push_back("first");
        // Its turn comes later in this same post, so delivery has to check each registration just
        // before the call rather than trust a list taken at the start.
        second.reset();
    });
    second = center.addObserver("n", [&](const Notification&) { calls.push_back("second"); });
    self = center.addObserver("n", [&](const Notification&) {
        calls.push_back("self");
        // The callback being removed is the one running, so a reset that waited for it here would
        // never return.
        self.reset();
    });
    center.post("n");
    center.post("n");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "first"}));
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, AnObserverMayPostAndRegisterWithoutDeadlock) {
    NotificationCenter center;
    std::vector<std::string> calls;
    ObserverToken late;
    auto relay = center.addObserver(kQueueChanged, [&](const Notification&) {
        calls.push_back("relay");
        // Without this test the second post would register another observer and replace the token
        // held in late.
        if (!late) {
            late = center.addObserver(kQueueChanged, [&](const Notification&) { calls.push_back("late"); });
        }
        // The nested post is delivered before it returns, so "idle" is recorded before the outer
        // post moves on to its next observer.
        center.post(kQueueIdle);
    });
    auto idle = center.addObserver(kQueueIdle, [&](const Notification&) { calls.push_back("idle"); });
    center.post(kQueueChanged);
    // The observer added during delivery gets the next post, not the one in progress.
    EXPECT_EQ(calls, (std::vector<std::string>{"relay", "idle"}));
    center.post(kQueueChanged);
    EXPECT_EQ(calls, (std::vector<std::string>{"relay", "idle", "relay", "idle", "late"}));
}

TEST(NotificationCenterTest, DeliversOnAGivenExecutor) {
    NotificationCenter center;
    ManualExecutor main;
    std::vector<std::string> seen;
    auto token = center.addObserver(kQueueChanged, main, [&](const Notification& n) {
        EXPECT_TRUE(main.isCurrent());
        seen.push_back(n.userInfo.value("n", ""));
    });
    center.post(kQueueChanged, {{"n", "1"}});
    center.post(kQueueChanged, {{"n", "2"}});
    EXPECT_TRUE(seen.empty()); // nothing runs inside post()
    // One task per post was queued, hence 2, and they run in posting order.
    EXPECT_EQ(main.runUntilIdle(), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
}

TEST(NotificationCenterTest, AQueuedDeliveryIsDroppedOnceItsTokenIsReset) {
    NotificationCenter center;
    ManualExecutor main;
    int calls = 0;
    auto token = center.addObserver("n", main, [&](const Notification&) { ++calls; });
    center.post("n");
    // The delivery is already queued, so the registration must be checked again when the task
    // runs, not only when it is posted.
    token.reset();
    main.runUntilIdle();
    EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, PostsFromManyThreadsReachEveryObserver) {
    NotificationCenter center;
    std::atomic<int> calls = 0;
    auto token = center.addObserver("n", [&](const Notification&) { ++calls; });
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread touches only churn[t], so the vector needs
    // no lock.
    std::vector<ObserverToken> churn(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                center.post("n");
                // Assigning over the old token drops the previous registration, so the observer
                // list changes while other threads are posting.
                churn[t] = center.addObserver("n", [](const Notification&) {});
            }
            churn[t].reset();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 threads times 200 posts. The observer held by token stays registered throughout, so it
    // must not miss a post while the list changes around it.
    EXPECT_EQ(calls, 800);
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, TheDefaultCenterIsOneInstanceAndTokensOutliveCentres) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    ObserverToken token;
    {
        NotificationCenter center;
        token = center.addObserver("n", [](const Notification&) {});
    }
    // The center is already destroyed, so the token must not reach into it, yet it still becomes
    // empty.
    token.reset();
    EXPECT_FALSE(token);
}

} // namespace
} // namespace qv
