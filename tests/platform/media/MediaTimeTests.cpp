/*
 * Pins down MediaTime's arithmetic: which values are valid, how seconds and timescales convert,
 * how sums and differences behave, and how times compare. Most tests are tables of inputs and
 * expected results run through one loop. The conversion and arithmetic tables compare field by
 * field through expectIdentical, because plain equality treats 1/2 and 300/600 as the same and
 * would miss a wrong timescale or rounding flag. The comparison test uses the operators and
 * compare() themselves.
 */
#include "platform/media/MediaTime.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

using Rounding = MediaTime::RoundingMethod;

// The largest tick count; the cases built on it reach the overflow paths.
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Builds an expected result that had to be rounded. An exact result is written with plain make(),
// so the tables also check that the flag is absent when nothing was lost.
MediaTime rounded(std::int64_t value, std::int32_t timescale) {
    MediaTime t = MediaTime::make(value, timescale);
    t.flags |= MediaTime::kHasBeenRounded;
    return t;
}

// Works on its own copy, so the time passed in keeps its epoch.
MediaTime withEpoch(MediaTime t, std::int64_t epoch) {
    t.epoch = epoch;
    return t;
}

// Field-by-field equality, so a test also sees the timescale and the flags, not just the value.
void expectIdentical(const MediaTime& actual, const MediaTime& expected, const std::string& what) {
    EXPECT_TRUE(actual.isIdenticalTo(expected)) << what << ": got " << actual << " flags " << actual.flags
                                                << ", want " << expected << " flags " << expected.flags;
}

// A time is numeric only with a positive timescale. Infinities and indefinite are valid without
// being numeric, so seconds() gives an infinity or NaN for them.
TEST(MediaTime, KindsAndValidity) {
    EXPECT_FALSE(MediaTime{}.isValid());
    EXPECT_FALSE(MediaTime::make(5, 0).isValid());
    EXPECT_FALSE(MediaTime::make(5, -600).isValid());
    EXPECT_FALSE((MediaTime{5, 0, MediaTime::kValid, 0}).isValid()); // numeric without a timescale
    EXPECT_TRUE(MediaTime::zero().isNumeric());
    EXPECT_TRUE(MediaTime::make(-3, 600).isNumeric());
    for (const MediaTime& special :
         {MediaTime::positiveInfinity(), MediaTime::negativeInfinity(), MediaTime::indefinite()}) {
        EXPECT_TRUE(special.isValid()) << special;
        EXPECT_FALSE(special.isNumeric()) << special;
    }
    EXPECT_EQ(MediaTime::make(3, 2).seconds(), 1.5);
    EXPECT_EQ(MediaTime::make(-1, 4).seconds(), -0.25);
    EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
    EXPECT_TRUE(std::isnan(MediaTime::indefinite().seconds()));
    EXPECT_EQ(MediaTime::positiveInfinity().seconds(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(MediaTime::negativeInfinity().seconds(), -std::numeric_limits<double>::infinity());
}

TEST(MediaTime, MakeWithSecondsRoundsHalfAwayFromZeroAndHalvesTheTimescaleOnOverflow) {
    struct Case {
        double seconds;
        std::int32_t timescale;
        MediaTime expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // 1e10 s at 1'000'000'000 would need 1e19 ticks, more than 64 bits hold, so the timescale is
    // halved to give 5e18 at 500'000'000. That is exact, so no flag is expected. 1e300 s does not
    // fit even at timescale 1 and becomes infinite. 0.009 has no exact binary form, yet is
    // expected as a whole tick count without the flag.
    const std::vector<Case> cases = {
        {0.5, 600, MediaTime::make(300, 600)},
        {0.009, 1'000'000'000, MediaTime::make(9'000'000, 1'000'000'000)},
        {0.0025, 600, rounded(2, 600)},   // 1.5 ticks
        {-0.0025, 600, rounded(-2, 600)}, // -1.5 ticks
        {0.002, 600, rounded(1, 600)},    // 1.2 ticks
        {0.0, 1, MediaTime::zero()},
        {1e10, 1'000'000'000, MediaTime::make(5'000'000'000'000'000'000, 500'000'000)},
        {1e300, 600, MediaTime::positiveInfinity()},
        {-1e300, 600, MediaTime::negativeInfinity()},
        {inf, 600, MediaTime::positiveInfinity()},
        {-inf, 600, MediaTime::negativeInfinity()},
        {std::nan(""), 600, MediaTime::invalid()},
        {1.0, 0, MediaTime::invalid()},
        {1.0, -1, MediaTime::invalid()},
    };
    for (const auto& c : cases) {
        // The label carries the inputs, so a failure in the loop can be traced to its row.
        expectIdentical(MediaTime::makeWithSeconds(c.seconds, c.timescale), c.expected,
                        std::to_string(c.seconds) + " @" + std::to_string(c.timescale));
    }
}

TEST(MediaTime, ConvertScale) {
    struct Case {
        MediaTime time;
        std::int32_t timescale;
        Rounding method;
        MediaTime expected;
    };
    const auto half = Rounding::halfAwayFromZero;
    // 1/3 s is exactly 200 ticks at 600 but 333.33 at 1000, hence 333 with the flag. The tenths
    // tell the methods apart on both sides of zero: -1/10 goes to 0 toward positive infinity and
    // to -1 toward negative infinity. Unlike makeWithSeconds, a conversion that does not fit gives
    // an invalid time, since the caller asked for that very timescale. Times that are not numeric
    // pass through unchanged.
    const std::vector<Case> cases = {
        {MediaTime::make(1, 3), 600, half, MediaTime::make(200, 600)},
        {MediaTime::make(1, 3), 1000, half, rounded(333, 1000)},
        {MediaTime::make(2, 3), 1000, half, rounded(667, 1000)},
        {MediaTime::make(-2, 3), 1000, half, rounded(-667, 1000)},
        {MediaTime::make(5, 10), 1, half, rounded(1, 1)},
        {MediaTime::make(-5, 10), 1, half, rounded(-1, 1)},
        {MediaTime::make(4, 10), 1, half, rounded(0, 1)},
        {MediaTime::make(5, 10), 1, Rounding::towardZero, rounded(0, 1)},
        {MediaTime::make(1, 10), 1, Rounding::awayFromZero, rounded(1, 1)},
        {MediaTime::make(-1, 10), 1, Rounding::awayFromZero, rounded(-1, 1)},
        {MediaTime::make(1, 10), 1, Rounding::towardPositiveInfinity, rounded(1, 1)},
        {MediaTime::make(-1, 10), 1, Rounding::towardPositiveInfinity, rounded(0, 1)},
        {MediaTime::make(1, 10), 1, Rounding::towardNegativeInfinity, rounded(0, 1)},
        {MediaTime::make(-1, 10), 1, Rounding::towardNegativeInfinity, rounded(-1, 1)},
        {rounded(7, 600), 600, half, rounded(7, 600)}, // the flag survives
        {withEpoch(MediaTime::make(1, 2), 3), 10, half, withEpoch(MediaTime::make(5, 10), 3)},
        {MediaTime::make(kMax64, 1), 1000, half, MediaTime::invalid()}, // does not fit
        {MediaTime::make(1, 2), 0, half, MediaTime::invalid()},
        {MediaTime::invalid(), 600, half, MediaTime::invalid()},
        {MediaTime::positiveInfinity(), 600, half, MediaTime::positiveInfinity()},
        {MediaTime::indefinite(), 600, half, MediaTime::indefinite()},
    };
    for (const auto& c : cases) {
        expectIdentical(c.time.convertScale(c.timescale, c.method), c.expected,
                        c.time.description() + " -> " + std::to_string(c.timescale));
    }
}

TEST(MediaTime, AddAndSubtract) {
    struct Case {
        MediaTime a;
        char op;
        MediaTime b;
        MediaTime expected;
    };
    const MediaTime inf = MediaTime::positiveInfinity();
    const MediaTime negInf = MediaTime::negativeInfinity();
    const MediaTime indefinite = MediaTime::indefinite();
    const MediaTime invalid = MediaTime::invalid();
    const MediaTime half = MediaTime::make(1, 2);
    // Finite operands meet at a common timescale: 1/2 + 1/3 becomes 3/6 + 2/6 = 5/6. Doubling
    // kMax64 thirds gives a value of 6148914691236517204.67 at timescale 1, which rounds up and
    // sets the flag; doubling kMax64 halves is exact and does not. Among the special kinds,
    // invalid outranks everything, infinity outranks indefinite, and infinities that cancel out
    // are invalid.
    const std::vector<Case> cases = {
        {MediaTime::make(100, 600), '+', MediaTime::make(50, 600), MediaTime::make(150, 600)},
        {MediaTime::make(100, 600), '-', MediaTime::make(150, 600), MediaTime::make(-50, 600)},
        {half, '+', MediaTime::make(1, 3), MediaTime::make(5, 6)}, // least common multiple
        {half, '-', MediaTime::make(1, 3), MediaTime::make(1, 6)},
        // Host time in nanoseconds minus an audio time: exact.
        {MediaTime::make(5'000'000'000, 1'000'000'000), '-', MediaTime::make(48'000, 48'000),
         MediaTime::make(4'000'000'000, 1'000'000'000)},
        // Two prime timescales: their multiple exceeds the maximum, so the result is rounded to it.
        {MediaTime::make(1, 999'999'937), '+', MediaTime::make(1, 999'999'929),
         rounded(2, MediaTime::kMaxTimescale)},
        {rounded(1, 600), '+', MediaTime::make(1, 600), rounded(2, 600)}, // the flag is inherited
        // Overflow halves the timescale; past timescale 1 it becomes infinite.
        {MediaTime::make(kMax64, 2), '+', MediaTime::make(kMax64, 2), MediaTime::make(kMax64, 1)},
        {MediaTime::make(kMax64, 3), '+', MediaTime::make(kMax64, 3), rounded(6'148'914'691'236'517'205, 1)},
        {MediaTime::make(kMax64, 1), '+', MediaTime::make(1, 1), inf},
        {MediaTime::make(-kMax64, 1), '-', MediaTime::make(2, 1), negInf},
        {inf, '+', half, inf},
        {half, '-', inf, negInf},
        {inf, '+', inf, inf},
        {inf, '+', negInf, invalid},
        {inf, '-', inf, invalid},
        {inf, '-', negInf, inf},
        {negInf, '-', negInf, invalid},
        {indefinite, '+', half, indefinite},
        {inf, '+', indefinite, inf},
        {invalid, '+', half, invalid},
        {inf, '+', invalid, invalid},
        {withEpoch(half, 1), '+', half, invalid}, // different epochs
        {withEpoch(half, 1), '-', withEpoch(half, 1), withEpoch(MediaTime::make(0, 2), 1)},
    };
    for (const auto& c : cases) {
        // Each row's `op` is '+' or '-'; whatever is not '+' subtracts.
        const MediaTime result = c.op == '+' ? c.a + c.b : c.a - c.b;
        expectIdentical(result, c.expected, c.a.description() + " " + c.op + " " + c.b.description());
    }
}

TEST(MediaTime, ComparesRationalValuesAndOrdersTheKinds) {
    EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(300, 600));
    EXPECT_EQ(MediaTime::make(0, 600), MediaTime::zero());
    // The values differ by less than a thousandth: 1/3 against 334/1000 is 1000 against 1002 once
    // cross-multiplied. The negative pair below must come out the other way round.
    EXPECT_LT(MediaTime::make(1, 3), MediaTime::make(334, 1000));
    EXPECT_GT(MediaTime::make(-1, 3), MediaTime::make(-334, 1000));
    // Exact for values that a double cannot tell apart.
    EXPECT_LT(MediaTime::make(kMax64 - 1, 1'000'000'000), MediaTime::make(kMax64, 1'000'000'000));
    // The epoch is compared before the value, so 5 s in epoch 0 comes before 1 s in epoch 1.
    EXPECT_LT(withEpoch(MediaTime::make(5, 1), 0), withEpoch(MediaTime::make(1, 1), 1));

    // The expected total order of the kinds. Indefinite sorts above every finite time but below
    // positive infinity, and invalid comes last.
    const std::vector<MediaTime> ascending = {MediaTime::negativeInfinity(), MediaTime::make(-kMax64, 1),
                                              MediaTime::make(kMax64, 1),    MediaTime::indefinite(),
                                              MediaTime::positiveInfinity(), MediaTime::invalid()};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        EXPECT_EQ(MediaTime::compare(ascending[i], ascending[i]), 0) << ascending[i];
        // Checks each pair in both directions, so compare() must be antisymmetric and give exactly
        // -1, 0 or 1, not just the right sign.
        for (std::size_t j = i + 1; j < ascending.size(); ++j) {
            EXPECT_EQ(MediaTime::compare(ascending[i], ascending[j]), -1)
                << ascending[i] << " " << ascending[j];
            EXPECT_EQ(MediaTime::compare(ascending[j], ascending[i]), 1)
                << ascending[j] << " " << ascending[i];
        }
    }
    EXPECT_EQ(MediaTime::invalid(), MediaTime::make(1, 0)); // every invalid time is alike
    // Equal in value but not in fields, which is the difference expectIdentical depends on.
    EXPECT_FALSE(MediaTime::make(1, 2).isIdenticalTo(MediaTime::make(300, 600)));
}

} // namespace
} // namespace qv
