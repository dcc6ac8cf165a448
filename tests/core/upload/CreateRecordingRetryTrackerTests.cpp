// The backoff of failed backend recording creations: delays, jitter bounds, the permanent limit and reset.

#include "core/upload/CreateRecordingRetryTracker.h"

#include "UploadEngineTestSupport.h"
#include "platform/async/SyncWait.h"

namespace qv {
namespace {

using upload_test::FixedRandom;

// The tracker keeps pointers to the clock and the random source, so both are declared before it.
// Its numbers are the limit of ten failures, a first wait of 2 seconds that doubles, and a cap of
// 300 seconds.
class CreateRecordingRetryTrackerTests : public ::testing::Test {
protected:
    ManualClock clock;
    FixedRandom random;
    CreateRecordingRetryTracker tracker{10, 2.0, 2.0, 300.0, &clock, &random};

    Date now() const { return Date::fromTimePoint(clock.wallNow()); }
    void fail(const std::string& uuid, int times) {
        for (int i = 0; i < times; ++i) {
            syncWait(tracker.recordFailure(uuid));
        }
    }
    // Seconds from now to the uuid's backoffUntil.
    double wait(const std::string& uuid) {
        const auto until = syncWait(tracker.backoffUntil(uuid));
        EXPECT_TRUE(until.has_value());
        // EXPECT_TRUE does not stop the helper, so a missing date becomes -1, which matches no
        // expected wait.
        return until ? until->timeIntervalSince(now()) : -1.0;
    }
};

TEST_F(CreateRecordingRetryTrackerTests, DelayDoublesFromTwoSecondsAndIsCappedAtFiveMinutesPlusJitter) {
    struct Case {
        int failures;
        double noJitter;
    };
    // The wait is 2 * 2^(n-1) seconds: eight failures give 256, and nine would give 512 but are
    // cut to 300.
    const Case cases[] = {{1, 2.0}, {2, 4.0}, {3, 8.0}, {8, 256.0}, {9, 300.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        const std::string uuid = "U" + std::to_string(c.failures);
        random.set(0);
        fail(uuid, c.failures);
        EXPECT_NEAR(wait(uuid), c.noJitter, 1e-6);
        EXPECT_EQ(syncWait(tracker.failedAttempts(uuid)), c.failures);

        // The largest jitter lengthens the same wait by exactly a tenth.
        syncWait(tracker.reset(uuid));
        // The count had to be reset first, or these failures would add to the earlier ones. Jitter
        // comes on top of the cap, so nine failures now wait 330 seconds.
        random.set(FixedRandom::kMaxJitterBits);
        fail(uuid, c.failures);
        EXPECT_NEAR(wait(uuid), c.noJitter * 1.1, 1e-6);
    }
}

TEST_F(CreateRecordingRetryTrackerTests, AnAttemptIsAllowedFromTheBackoffInstantOn) {
    EXPECT_TRUE(syncWait(tracker.canAttempt("A"))); // fresh
    fail("A", 1);
    EXPECT_FALSE(syncWait(tracker.canAttempt("A")));
    // The fixture's random bits start at 0, so the first wait is exactly 2000 ms and this stops
    // one short.
    clock.setWallTime(clock.wallNow() + std::chrono::milliseconds(1999));
    EXPECT_FALSE(syncWait(tracker.canAttempt("A")));
    clock.setWallTime(clock.wallNow() + std::chrono::milliseconds(1));
    EXPECT_TRUE(syncWait(tracker.canAttempt("A"))); // exactly at backoffUntil
}

TEST_F(CreateRecordingRetryTrackerTests, TenFailuresArePermanentWhateverTheTimeUntilReset) {
    fail("A", 9);
    EXPECT_FALSE(syncWait(tracker.isPermanentlyFailed("A")));
    fail("A", 1);
    EXPECT_TRUE(syncWait(tracker.isPermanentlyFailed("A")));
    // A day is far beyond the longest possible wait of 330 seconds, so the refusal comes from the
    // limit and not from the backoff.
    clock.setWallTime(clock.wallNow() + std::chrono::hours(24));
    EXPECT_FALSE(syncWait(tracker.canAttempt("A")));

    syncWait(tracker.reset("A"));
    EXPECT_TRUE(syncWait(tracker.canAttempt("A")));
    EXPECT_FALSE(syncWait(tracker.isPermanentlyFailed("A")));
    EXPECT_EQ(syncWait(tracker.failedAttempts("A")), 0);
    EXPECT_FALSE(syncWait(tracker.backoffUntil("A")).has_value());
    // Reset drops the whole entry instead of keeping one with a count of zero.
    EXPECT_FALSE(tracker.retryState("A").has_value());
}

TEST_F(CreateRecordingRetryTrackerTests, RecordingsAreCountedApart) {
    fail("A", 3);
    EXPECT_EQ(syncWait(tracker.failedAttempts("A")), 3);
    // A uuid that never failed reads as zero failures with no backoff, not as an error.
    EXPECT_EQ(syncWait(tracker.failedAttempts("B")), 0);
    EXPECT_FALSE(syncWait(tracker.backoffUntil("B")).has_value());
    EXPECT_TRUE(syncWait(tracker.canAttempt("B")));
}

} // namespace
} // namespace qv
