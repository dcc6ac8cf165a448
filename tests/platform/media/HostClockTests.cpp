/*
 * Checks that HostClock reads whichever Clock is in scope, using a ManualClock moved by hand, and
 * that without one its readings never go backwards.
 */
#include "platform/media/HostClock.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(HostClock, ReadsTheCurrentClocksHostTimeInNanoseconds) {
    ManualClock clock;
    Clock::Scope scope(clock);
    const MediaTime start = HostClock::now();
    EXPECT_EQ(start.timescale, HostClock::kTimescale);
    EXPECT_EQ(start, HostClock::time(clock.hostNow()));
    clock.advance(std::chrono::milliseconds(1500));
    // The 1500 ms advance is compared as 3/2 s, so the check holds whatever timescale the
    // difference comes back in.
    EXPECT_EQ(HostClock::now() - start, MediaTime::make(3, 2));
    EXPECT_EQ(HostClock::hostTime(HostClock::now()), clock.hostNow());
    // A time in another timescale maps to the same instant.
    EXPECT_EQ(HostClock::hostTime(MediaTime::make(3, 2)).time_since_epoch(), std::chrono::milliseconds(1500));
    EXPECT_EQ(HostClock::hostTime(MediaTime::invalid()), Clock::HostTime{});
}

TEST(HostClock, TheSystemClockIsMonotonic) {
    const MediaTime first = HostClock::now();
    const MediaTime second = HostClock::now();
    EXPECT_TRUE(first.isNumeric());
    EXPECT_LE(first, second);
}

} // namespace
} // namespace qv
