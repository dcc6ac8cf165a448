/*
 * Checks that work queued on an executor stops touching its owner once the owner's token is
 * invalidated, by posting callbacks that hold a weak handle and running them by hand before and
 * after the owner is destroyed.
 */
#include "platform/async/WeakToken.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/async/ManualExecutor.h"

namespace qv {
namespace {

// What an owner hands its callbacks: posted work that reaches the owner only while it lives.
struct Owner {
    explicit Owner(int& seen) : seen(seen) {}
    ~Owner() { alive.invalidate(); }
    void postTouch(Executor& executor) {
        // Captures the counter's address rather than `this`, so the callback can test its handle
        // after the Owner is gone without reading freed memory.
        executor.post([counter = &seen, alive = alive.weak()] {
            if (alive) {
                ++*counter;
            }
        });
    }
    int& seen;
    WeakToken alive;
};

TEST(WeakTokenTest, CallbacksReachTheOwnerOnlyUntilItIsInvalidatedOrGone) {
    ManualExecutor executor;
    int seen = 0;
    auto owner = std::make_unique<Owner>(seen);
    owner->postTouch(executor);
    executor.runUntilIdle();
    EXPECT_EQ(seen, 1);

    owner->postTouch(executor);
    owner.reset();
    executor.runUntilIdle();
    EXPECT_EQ(seen, 1) << "work posted before the owner went ran after it";

    WeakToken token;
    const WeakToken::Handle before = token.weak();
    token.invalidate();
    EXPECT_FALSE(before);
    EXPECT_FALSE(token.weak()) << "a handle taken after invalidate() is live";
    EXPECT_FALSE(WeakToken::Handle());
}

} // namespace
} // namespace qv
