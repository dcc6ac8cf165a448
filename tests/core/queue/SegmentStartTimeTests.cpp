/*
 * Checks the helpers that place a segment on its track's time line and that write seconds and
 * cache keys as text. A start time is the sum of the durations stored for sequences 1 up to the
 * one before, so a gap shortens the result instead of failing.
 */
#include "core/queue/SegmentStartTime.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TrackTimings durations(std::initializer_list<std::pair<std::int64_t, double>> items) {
    TrackTimings track;
    for (auto [sequence, duration] : items) {
        // The first value is zero throughout, so a result can come only from the durations.
        track[sequence] = SegmentTiming{0.0, duration};
    }
    return track;
}

TEST(SegmentStartTimeTests, SumsTheDurationsOfSequencesOneToTheOneBefore) {
    struct Case {
        const char* what;
        TrackTimings track;
        std::int64_t sequence;
        double start;
    };
    const Case cases[] = {
        {"four earlier segments", durations({{1, 2.0}, {2, 2.0}, {3, 2.0}, {4, 2.0}}), 5, 8.0},
        {"a missing sequence adds nothing", durations({{1, 2.0}, {2, 2.0}, {4, 2.0}}), 5, 6.0},
        {"the first segment", durations({{1, 2.0}}), 1, 0.0},
        {"sequence 0", durations({{1, 2.0}}), 0, 0.0},
        {"a final marker (sequence 0) never counts", durations({{0, 5.0}, {1, 2.0}, {2, 1.5}}), 3, 3.5},
        {"later sequences never count", durations({{1, 2.0}, {5, 9.0}}), 3, 2.0},
        {"an empty track", {}, 9, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Exact comparison works because these durations and their sums have exact binary forms.
        EXPECT_EQ(segmentStartTime(c.track, c.sequence), c.start);
    }
}

TEST(SegmentStartTimeTests, LogFormOfSeconds) {
    EXPECT_EQ(formatSeconds(0.0), "0.0");
    EXPECT_EQ(formatSeconds(2.0), "2.0");
    EXPECT_EQ(formatSeconds(12.533), "12.533");
    EXPECT_EQ(formatSeconds(-1.0), "-1.0");
    // The text must keep enough digits to read back as the same double.
    EXPECT_EQ(formatSeconds(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(segmentCacheKey("A", "screen"), "A-screen");
}

} // namespace
} // namespace qv
