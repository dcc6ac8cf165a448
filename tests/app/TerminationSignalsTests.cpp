/*
 * Raises real signals in the test process and checks that they come back through a descriptor in
 * arrival order, and that draining empties the queue.
 */
#include "app/TerminationSignals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>

namespace qv {
namespace {

TEST(TerminationSignalsTests, SignalsBecomeReadableBytesInTheOrderTheyCame) {
    TerminationSignals& signals = TerminationSignals::install();
    EXPECT_EQ(&signals, &TerminationSignals::install());
    EXPECT_TRUE(signals.drain().empty());

    ASSERT_EQ(std::raise(SIGTERM), 0); // handled: the test process goes on
    ASSERT_EQ(std::raise(SIGINT), 0);
    // The zero timeout suffices because raise returns only after the handler has run.
    pollfd readable{signals.readDescriptor(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 0), 1);

    EXPECT_EQ(signals.drain(), (std::vector<int>{SIGTERM, SIGINT}));
    EXPECT_TRUE(signals.drain().empty());
}

} // namespace
} // namespace qv
