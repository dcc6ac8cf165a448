#include "platform/async/SequenceChecker.h"

#include <gtest/gtest.h>

#include "platform/async/ManualExecutor.h"
#include "platform/async/SerialExecutor.h"
#include "support/StrandChecks.h"

namespace qv {
namespace {

// Bound to a strand, the check holds in the strand's jobs, wherever they run, and stops a debug build when
// reached anywhere else (the test body, the executor under the strand), naming the caller.
TEST(SequenceCheckerDeathTest, HoldsInTheBoundExecutorsJobsAndStopsADebugBuildElsewhere) {
    QV_SKIP_WITHOUT_STRAND_CHECKS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ManualExecutor underlying;
    SerialExecutor strand(underlying, "qv.test.checked");
    const SequenceChecker onStrand(strand);
    int checked = 0;
    strand.post([&] {
        onStrand.check();
        ++checked;
    });
    underlying.runUntilIdle();
    EXPECT_EQ(checked, 1);

    EXPECT_DEATH(onStrand.check(), "SequenceCheckerTests.cpp:[0-9]+: .*TestBody.*isCurrent");
    EXPECT_DEATH(
        {
            underlying.post([&] { onStrand.check(); });
            underlying.runUntilIdle();
        },
        "isCurrent");
}

} // namespace
} // namespace qv
