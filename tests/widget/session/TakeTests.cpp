// How a take answers the one look an operation takes at it after an await, on a manual executor so that a
// newer take can begin at each point of the look: before it, while the claim answers, or not at all.

#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "widget/session/Take.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

TEST(TakeStanding, ANewerTakeAtAnyPointOfTheLookIsSeenAndOtherwiseTheClaimDecides) {
    struct Case {
        const char* name;
        std::function<void(Take&, ManualExecutor&)> before; // runs before the look
        std::function<void(Take&)> whileClaimAnswers;       // runs once the look waits for the claim
        TakeStanding expected;
    };
    const Case cases[] = {
        {"nothing happens", {}, {}, TakeStanding::current},
        {"superseded before the look",
         [](Take& take, ManualExecutor&) { take.supersede(); },
         {},
         TakeStanding::superseded},
        {"superseded while the claim answers",
         {},
         [](Take& take) { take.supersede(); },
         TakeStanding::superseded},
        {"claimed by a teardown",
         [](Take& take, ManualExecutor& executor) {
             auto claim = spawn(executor, take.claimTeardown());
             executor.runUntilIdle();
             ASSERT_TRUE(claim.get());
         },
         {},
         TakeStanding::tornDown},
        {"claimed, then superseded while the claim answers",
         [](Take& take, ManualExecutor& executor) {
             auto claim = spawn(executor, take.claimTeardown());
             executor.runUntilIdle();
             ASSERT_TRUE(claim.get());
         },
         [](Take& take) { take.supersede(); }, TakeStanding::superseded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualExecutor executor;
        Take take(executor);
        if (c.before) {
            c.before(take, executor);
        }
        auto standing = spawn(executor, take.standing());
        ASSERT_TRUE(executor.runOne()); // the look starts
        if (c.before && !take.isCurrent()) {
            EXPECT_TRUE(standing.isDone()) << "a superseded take is answered without asking the claim";
        } else {
            ASSERT_FALSE(standing.isDone()) << "the look waits for the claim's answer";
        }
        if (c.whileClaimAnswers) {
            c.whileClaimAnswers(take);
        }
        executor.runUntilIdle();
        ASSERT_TRUE(standing.isDone());
        EXPECT_EQ(standing.get(), c.expected);
    }
}

} // namespace
} // namespace qv
