/*
 * Checks that a gate issuing rising tickets applies a result only when its ticket is above the
 * last one applied, first in sequence and then with eight threads sharing one gate.
 */
#include "core/queue/MonotonicApplyGate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace {

TEST(MonotonicApplyGateTests, OnlyResultsNewerThanTheLastAppliedApply) {
    MonotonicApplyGate gate;
    EXPECT_EQ(gate.issueTicket(), 1u);
    EXPECT_EQ(gate.issueTicket(), 2u);
    EXPECT_EQ(gate.issueTicket(), 3u);
    // Applying 3 first makes the tickets 1 and 2 stale, although neither was ever applied.
    EXPECT_TRUE(gate.tryApply(3));
    EXPECT_FALSE(gate.tryApply(1));
    EXPECT_FALSE(gate.tryApply(2));
    EXPECT_FALSE(gate.tryApply(3)); // equal to the last applied
    EXPECT_EQ(gate.issueTicket(), 4u);
    EXPECT_TRUE(gate.tryApply(4));

    MonotonicApplyGate fresh;
    EXPECT_TRUE(fresh.tryApply(fresh.issueTicket())); // the first ticket applies
}

TEST(MonotonicApplyGateTests, ConcurrentUseNeverAppliesAnOlderTicketAfterANewerOne) {
    MonotonicApplyGate gate;
    std::mutex mutex;
    std::vector<std::uint64_t> applied;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // Taken outside the lock, so threads can reach tryApply out of order and some
                // tickets may be refused.
                const auto ticket = gate.issueTicket();
                std::lock_guard lock(mutex); // the order of applying is the order recorded
                if (gate.tryApply(ticket)) {
                    applied.push_back(ticket);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_FALSE(applied.empty());
    for (std::size_t i = 1; i < applied.size(); ++i) {
        EXPECT_LT(applied[i - 1], applied[i]);
    }
    // Eight threads took 2000 tickets each, 16000 in all, refused ones included.
    EXPECT_EQ(gate.issueTicket(), 16001u);
}

} // namespace
} // namespace qv
