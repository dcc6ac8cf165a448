/*
 * Checks the functions that rewrite the time stamps of a sample buffer: shifting all stamps,
 * shifting presentation times only, replacing the entries by a single one, and smoothing a stamp
 * toward a reference. The tests are mostly tables whose rows run through makeBuffer, the function
 * under test and expectTiming, which compares the stored fields and not just the moments they
 * stand for. The tables for shifting and smoothing also compare the source afterwards, since the
 * functions must return a changed copy and leave their input as it was.
 */
#include "core/recording/SampleTiming.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr std::int32_t kNanos = 1'000'000'000;

MediaTime ns(std::int64_t v) {
    return MediaTime::make(v, kNanos);
}
MediaTime audio(std::int64_t v) {
    return MediaTime::make(v, 48'000);
}
const MediaTime kInvalid = MediaTime::invalid();

// Carries no data: the tests only need a payload that can be recognised again in the copy.
struct Pixels : SamplePayload {};

SampleBuffer makeBuffer(std::vector<SampleTimingInfo> timing, std::int64_t samples = 1) {
    auto buffer = SampleBuffer::create(std::make_shared<Pixels>(), samples, std::move(timing));
    EXPECT_TRUE(buffer);
    return *buffer;
}

// Field by field; `ignoreRounding` leaves out the rounded flag, which smoothing may set on the way.
bool same(const MediaTime& a, const MediaTime& b, bool ignoreRounding) {
    // Stricter than comparing moments: 24'000/48'000 and 500'000'000/1'000'000'000 are both half a
    // second but do not match here, so an expected value also fixes the timescale of the result.
    const std::uint32_t mask = ignoreRounding ? ~MediaTime::kHasBeenRounded : ~0u;
    return a.value == b.value && a.timescale == b.timescale && (a.flags & mask) == (b.flags & mask) &&
           a.epoch == b.epoch;
}

void expectTiming(const SampleBuffer& buffer, const std::vector<SampleTimingInfo>& expected,
                  const std::string& what, bool ignoreRounding = false) {
    const auto& actual = buffer.timingInfos();
    // Stops this helper on a size mismatch, so the loop below can index both vectors with the same
    // `i`.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_TRUE(same(actual[i].duration, expected[i].duration, ignoreRounding))
            << what << " [" << i << "] duration " << actual[i].duration;
        EXPECT_TRUE(same(actual[i].presentationTimeStamp, expected[i].presentationTimeStamp, ignoreRounding))
            << what << " [" << i << "] pts " << actual[i].presentationTimeStamp;
        EXPECT_TRUE(same(actual[i].decodeTimeStamp, expected[i].decodeTimeStamp, ignoreRounding))
            << what << " [" << i << "] dts " << actual[i].decodeTimeStamp;
    }
}

// One input with the results of both rebasing functions. The offset is subtracted: a stamp of
// 96'000 with an offset of 48'000 becomes 48'000. The two expectations differ only in the decode
// time, which rebasedPresentationTimes leaves alone, so 95'000 becomes 47'000 in the first list
// and stays 95'000 in the second.
struct RebaseCase {
    std::string name;
    std::vector<SampleTimingInfo> input;
    MediaTime offset;
    std::vector<SampleTimingInfo> allShifted;     // rebasedTiming
    std::vector<SampleTimingInfo> ptsOnlyShifted; // rebasedPresentationTimes
};

TEST(SampleTiming, RebasedTimingAndPresentationTimesTable) {
    const MediaTime d = audio(1024);
    // In the mixed row 96'000/48'000 is 2 s and the offset 1.5 s, which leaves 0.5 s, or
    // 500'000'000 ns. Results may go below zero: a decode time of 0 less 10 gives -10, and nothing
    // clamps it.
    const std::vector<RebaseCase> cases = {
        {"invalid decode time stays invalid",
         {{d, audio(96'000), kInvalid}},
         audio(48'000),
         {{d, audio(48'000), kInvalid}},
         {{d, audio(48'000), kInvalid}}},
        {"valid decode time",
         {{d, audio(96'000), audio(95'000)}},
         audio(48'000),
         {{d, audio(48'000), audio(47'000)}},
         {{d, audio(48'000), audio(95'000)}}},
        // A host-time offset in nanoseconds against an audio timescale: exact, in nanoseconds.
        {"mixed timescales",
         {{d, audio(96'000), kInvalid}},
         ns(1'500'000'000),
         {{d, ns(500'000'000), kInvalid}},
         {{d, ns(500'000'000), kInvalid}}},
        {"every entry",
         {{d, audio(10), audio(0)}, {d, audio(20), kInvalid}, {d, audio(30), audio(5)}},
         audio(10),
         {{d, audio(0), audio(-10)}, {d, audio(10), kInvalid}, {d, audio(20), audio(-5)}},
         {{d, audio(0), audio(0)}, {d, audio(10), kInvalid}, {d, audio(20), audio(5)}}},
        {"negative offset moves later",
         {{d, audio(0), audio(0)}},
         audio(-100),
         {{d, audio(100), audio(100)}},
         {{d, audio(100), audio(0)}}},
    };
    for (const auto& c : cases) {
        // One sample for each timing entry, so that every sample has its own stamps.
        const SampleBuffer source = makeBuffer(c.input, static_cast<std::int64_t>(c.input.size()));
        const auto all = rebasedTiming(source, c.offset);
        ASSERT_TRUE(all) << c.name;
        expectTiming(*all, c.allShifted, c.name + " / rebasedTiming");
        // Only the timing is replaced; the copy keeps the payload of its source.
        EXPECT_EQ(all->payload(), source.payload()) << c.name;

        const auto ptsOnly = rebasedPresentationTimes(source, c.offset);
        ASSERT_TRUE(ptsOnly) << c.name;
        expectTiming(*ptsOnly, c.ptsOnlyShifted, c.name + " / rebasedPresentationTimes");

        // Runs after both calls, so a change made by either of them would show here.
        expectTiming(source, c.input, c.name + " / source unchanged");
    }
}

// The two functions part ways on an empty timing list: with presentation times only there is no
// result at all, while shifting everything gives a copy that is just as empty.
TEST(SampleTiming, RebasingABufferWithoutTiming) {
    const SampleBuffer untimed = makeBuffer({});
    EXPECT_FALSE(rebasedPresentationTimes(untimed, audio(1))); // the timing read fails
    const auto copy = rebasedTiming(untimed, audio(1));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->timingInfos().empty());
}

// The given entry is shifted by the offset and becomes the only one. A zero offset has to hand it
// back with its own fields, whatever timescale the zero is written in; expectTiming would notice
// 96'000/48'000 turned into nanoseconds.
TEST(SampleTiming, RebasedSingleTimingTable) {
    const SampleTimingInfo entry{audio(1024), audio(96'000), audio(95'000)};
    const SampleTimingInfo noDts{audio(1024), audio(96'000), kInvalid};
    struct Case {
        std::string name;
        SampleTimingInfo timing;
        MediaTime offset;
        SampleTimingInfo expected;
    };
    const std::vector<Case> cases = {
        {"zero offset keeps the entry", entry, MediaTime::zero(), entry},
        {"a zero in another timescale is zero too", entry, ns(0), entry},
        {"shifted", entry, audio(48'000), {audio(1024), audio(48'000), audio(47'000)}},
        {"invalid decode time stays invalid", noDts, audio(48'000), {audio(1024), audio(48'000), kInvalid}},
    };
    // The buffer's own three entries are replaced by the one given.
    const SampleBuffer source = makeBuffer(
        {{audio(1), audio(0), kInvalid}, {audio(1), audio(1), kInvalid}, {audio(1), audio(2), kInvalid}}, 3);
    for (const auto& c : cases) {
        const auto copy = rebasedSingleTiming(source, c.timing, c.offset);
        ASSERT_TRUE(copy) << c.name;
        expectTiming(*copy, {c.expected}, c.name);
        EXPECT_EQ(source.timingInfos().size(), 3u);
    }
}

// A stamp up to 1/30 s away from the reference keeps nine tenths of its distance: 10 ms become 9
// ms, on either side. Anything farther away, or a time or timescale that cannot be used, gives
// back the very same buffer.
TEST(SampleTiming, SmoothedTimingPullsNearbyStampsTowardTheReference) {
    const MediaTime reference = ns(5'000'000'000);
    // Half as long as the 1/30 s limit the table shows, so the limit does not come from the
    // duration of the buffer's own frame.
    const MediaTime frame = MediaTime::make(1, 60);
    struct Case {
        std::string name;
        MediaTime pts;
        MediaTime referenceTime;
        std::int64_t timescale;
        MediaTime expected; // invalid: the given buffer comes back
    };
    // The coarse row works out as 5.009 s * 600 = 3005.4, rounded to 3005. In the 30 fps row the
    // distance is 1/30 s, or 100 ticks of 3000; 90 of them remain, so 15'000 becomes 15'090. The
    // limit belongs to the pulled side: 33'333'334 ns is the first whole nanosecond beyond it.
    const std::vector<Case> cases = {
        {"10 ms after -> 9 ms after", ns(5'010'000'000), reference, kNanos, ns(5'009'000'000)},
        {"10 ms before -> 9 ms before", ns(4'990'000'000), reference, kNanos, ns(4'991'000'000)},
        {"on the reference", reference, reference, kNanos, reference},
        {"in a coarser preferred timescale (5.4 ticks -> 5)", ns(5'010'000'000), reference, 600,
         MediaTime::make(3005, 600)},
        {"exactly one frame at 30 fps is still pulled", MediaTime::make(151, 30), MediaTime::make(150, 30),
         3000, MediaTime::make(15'090, 3000)},
        {"just over one frame is left alone", ns(5'033'333'334), reference, kNanos, kInvalid},
        {"50 ms after is left alone", ns(5'050'000'000), reference, kNanos, kInvalid},
        {"50 ms before is left alone", ns(4'950'000'000), reference, kNanos, kInvalid},
        {"an invalid stamp is left alone", kInvalid, reference, kNanos, kInvalid},
        {"an invalid reference is left alone", ns(5'010'000'000), kInvalid, kNanos, kInvalid},
        {"an indefinite reference is left alone", ns(5'010'000'000), MediaTime::indefinite(), kNanos,
         kInvalid},
        {"a zero timescale is left alone", ns(5'010'000'000), reference, 0, kInvalid},
        {"a timescale beyond 32 bits is left alone", ns(5'010'000'000), reference, 1LL << 31, kInvalid},
    };
    for (const auto& c : cases) {
        const SampleBuffer source = makeBuffer({{frame, c.pts, kInvalid}});
        const SampleBuffer result = smoothedTiming(source, c.referenceTime, c.timescale);
        // An invalid expectation marks the rows where nothing may be copied, so identity is
        // checked there and not equal fields.
        if (!c.expected.isValid()) {
            EXPECT_TRUE(result.isSameBuffer(source)) << c.name;
            continue;
        }
        EXPECT_FALSE(result.isSameBuffer(source)) << c.name;
        EXPECT_EQ(result.payload(), source.payload()) << c.name;
        // The new stamp is written as the decode time too, although the source had none. Rounding
        // is ignored because conversion to the preferred timescale may set that flag.
        expectTiming(result, {{frame, c.expected, c.expected}}, c.name, true);
        expectTiming(source, {{frame, c.pts, kInvalid}}, c.name + " / source unchanged");
    }
}

// The source has one entry of one tick that stands for 480 samples. The result must hold 480 * 1 =
// 480 ticks, the 10 ms of the whole buffer, and not the single tick of one sample.
TEST(SampleTiming, SmoothedTimingCarriesTheWholeDurationInOneEntry) {
    const SampleBuffer source = makeBuffer({{audio(1), audio(48'000), kInvalid}}, 480);
    const SampleBuffer result = smoothedTiming(source, audio(47'952), 48'000); // 1 ms before
    ASSERT_FALSE(result.isSameBuffer(source));
    const auto expectedPts = MediaTime::make(47'952 + 43, 48'000); // 0.9 ms = 43.2 ticks
    expectTiming(result, {{audio(480), expectedPts, expectedPts}}, "one entry", true);
}

} // namespace
} // namespace qv
