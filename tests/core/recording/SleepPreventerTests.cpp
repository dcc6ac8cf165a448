/*
 * Runs one SleepPreventer through a single running sequence of calls against a fake that logs
 * creates and releases, then compares ids, held assertions and the whole log, so later
 * expectations depend on every earlier call.
 */
#include "core/recording/SleepPreventer.h"
#include "support/doubles/FakePowerAssertion.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Call = FakePowerAssertion::Call;

TEST(SleepPreventerTests, HoldsOneDisplayAssertionAtATime) {
    FakePowerAssertion power;
    SleepPreventer preventer(power);
    EXPECT_EQ(preventer.allowSleep(), 0);
    EXPECT_TRUE(power.calls().empty()) << "nothing held, nothing released";

    preventer.preventSleep();
    EXPECT_EQ(preventer.assertionID(), 1u);
    EXPECT_EQ(preventer.allowSleep(), 0);
    EXPECT_EQ(preventer.assertionID(), 0u);
    // Id 1 is already gone here, so this call adds no second release to the log below.
    preventer.allowSleep();

    preventer.preventSleep();
    // The second call releases 2 before it creates 3, as the log order shows; only 3 is still
    // held.
    preventer.preventSleep(); // must not leave the first one behind
    EXPECT_EQ(preventer.assertionID(), 3u);
    EXPECT_EQ(power.held(), (std::vector<std::uint32_t>{3}));
    preventer.allowSleep();

    const std::string reason = "Quorvia is preventing sleep only while recording";
    EXPECT_EQ(power.calls(), (std::vector<Call>{
                                 {"create", 1, "NoDisplaySleepAssertion", 255, reason},
                                 {"release", 1, "", 0, ""},
                                 {"create", 2, "NoDisplaySleepAssertion", 255, reason},
                                 {"release", 2, "", 0, ""},
                                 {"create", 3, "NoDisplaySleepAssertion", 255, reason},
                                 {"release", 3, "", 0, ""},
                             }));
}

} // namespace
} // namespace qv
