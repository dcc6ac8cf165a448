/*
 * Checks that an ExecutorRef may outlive its executor: post() delivers work and returns true while
 * the executor exists, and drops the work and returns false afterwards. One parameterized test
 * applies this to the four executor kinds through the common Executor interface. Further cases
 * cover an empty ref and a thread that keeps posting while the executor is destroyed.
 */
#include "platform/async/Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/async/ManualExecutor.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/ThreadPool.h"

namespace qv {
namespace {

struct Kind {
    const char* name;
    // A factory rather than an instance, because the test has to own the executor in order to
    // destroy it halfway through.
    std::function<std::unique_ptr<Executor>()> make;
};

class ExecutorRefOfEveryKind : public testing::TestWithParam<Kind> {};

// A timer or a thread keeps a ref after the executor it posts to is gone: the post must be dropped, not reach
// freed memory (the sanitizer builds see the difference).
TEST_P(ExecutorRefOfEveryKind, ReachesTheExecutorWhileItLivesAndDropsWorkOnceItIsGone) {
    std::unique_ptr<Executor> executor = GetParam().make();
    const ExecutorRef ref = executor->ref();
    std::atomic<int> ran{0};
    std::promise<void> landed;
    ASSERT_TRUE(ref.post([&ran, &landed] {
        ++ran;
        landed.set_value();
    }));
    // A ManualExecutor has no thread of its own, so the test must run the posted work; the other
    // kinds run it without help.
    if (auto* manual = dynamic_cast<ManualExecutor*>(executor.get())) {
        manual->runUntilIdle();
    }
    // Waiting here ensures the work has run before the executor is destroyed. The limit turns lost
    // work into a failure instead of a hang.
    ASSERT_EQ(landed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ran.load(), 1);

    executor.reset();
    EXPECT_FALSE(ref.post([&ran] { ++ran; }));
    EXPECT_EQ(ran.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ExecutorRefOfEveryKind,
                         testing::Values(Kind{"manual",
                                              [] {
                                                  return std::make_unique<ManualExecutor>();
                                              }},
                                         Kind{"pool",
                                              [] {
                                                  return std::make_unique<ThreadPool>(2);
                                              }},
                                         Kind{"serialQueue",
                                              [] {
                                                  return std::make_unique<SerialQueue>("qv.test.ref");
                                              }},
                                         Kind{"strand",
                                              [] {
                                                  return std::make_unique<SerialExecutor>("qv.test.ref");
                                              }}),
                         [](const testing::TestParamInfo<Kind>& info) {
                             // These strings become part of the test names, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(ExecutorRef, AnEmptyRefDropsWork) {
    bool ran = false;
    EXPECT_FALSE(ExecutorRef().post([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
}

// Another thread posting through a ref while the executor is destroyed: every post either lands before the
// executor goes or is refused; none touches it afterwards.
TEST(ExecutorRef, PostsRacingTheExecutorsEndEitherLandOrAreRefused) {
    // Repeated because each round may interleave differently: the reset can fall before, among or
    // after the 200 posts.
    for (int round = 0; round < 50; ++round) {
        auto executor = std::make_unique<ManualExecutor>();
        const ExecutorRef ref = executor->ref();
        std::atomic<bool> go{false};
        std::thread poster([&] {
            // Spins until released, so thread start-up time does not keep the posts from
            // overlapping with the reset below.
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                // The result is ignored because acceptance and refusal are both valid while the
                // race is on.
                ref.post([] {});
            }
        });
        go = true;
        executor.reset();
        poster.join();
        // With the executor gone and the poster joined, the outcome is no longer a matter of
        // timing: the post must be refused.
        EXPECT_FALSE(ref.post([] {}));
    }
}

} // namespace
} // namespace qv
