/*
 * Calculates with times held as a 64-bit value over a 32-bit timescale, widening to 128 bits so
 * that products do not overflow before they are rounded. Sums and differences meet in addSigned,
 * which settles the special kinds first and leaves the numbers to fromRational. Results that do
 * not fit end differently: sums and makeWithSeconds fall back to coarser timescales and at last to
 * infinity, while convertScale gives an invalid time. A rounded operand marks the numeric results
 * made from it as rounded too.
 */
#include "platform/media/MediaTime.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <ostream>
#include <sstream>

namespace qv {

namespace {

using Wide = __int128;

constexpr Wide kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr Wide kInt64Min = std::numeric_limits<std::int64_t>::min();

bool fitsInt64(Wide v) {
    return v >= kInt64Min && v <= kInt64Max;
}

// num / den (den > 0) rounded by method; sets *rounded when the division was not exact.
Wide roundedDivide(Wide num, Wide den, MediaTime::RoundingMethod method, bool* rounded) {
    // For -7 / 2, q is -3 and r is -1: halfAwayFromZero, awayFromZero and towardNegativeInfinity
    // give -4, the other two -3.
    const Wide q = num / den; // toward zero
    const Wide r = num % den; // sign of num
    // An exact division leaves *rounded alone, so a mark the caller brought from its operands
    // survives.
    if (r == 0) {
        return q;
    }
    *rounded = true;
    // The direction comes from num because q may be 0 and then has no sign: -1 / 2 rounds half
    // away to -1.
    const Wide awayStep = num < 0 ? -1 : 1;
    switch (method) {
    case MediaTime::RoundingMethod::halfAwayFromZero: {
        const Wide twiceRemainder = r < 0 ? -2 * r : 2 * r;
        return twiceRemainder >= den ? q + awayStep : q;
    }
    case MediaTime::RoundingMethod::towardZero:
        return q;
    case MediaTime::RoundingMethod::awayFromZero:
        return q + awayStep;
    case MediaTime::RoundingMethod::towardPositiveInfinity:
        return r > 0 ? q + 1 : q;
    case MediaTime::RoundingMethod::towardNegativeInfinity:
        return r < 0 ? q - 1 : q;
    }
    return q;
}

// Infinity sign of a valid time: +1, -1, or 0 when it is not infinite.
int infinitySign(const MediaTime& t) {
    if (t.isPositiveInfinity()) {
        return 1;
    }
    if (t.isNegativeInfinity()) {
        return -1;
    }
    return 0;
}

MediaTime infinityOfSign(int sign) {
    return sign > 0 ? MediaTime::positiveInfinity() : MediaTime::negativeInfinity();
}

// The rational num/den (den > 0) expressed in timescale, halving the timescale while the value does not fit
// 64 bits; the infinity of the sign when it does not fit at timescale 1.
MediaTime fromRational(Wide num, Wide den, std::int32_t timescale, bool operandsRounded, std::int64_t epoch) {
    for (;;) {
        // Each pass starts again from the exact num / den, so the value is rounded at most once
        // however often the timescale is halved.
        bool rounded = operandsRounded;
        Wide v = num;
        if (den != timescale) {
            v = roundedDivide(num * timescale, den, MediaTime::RoundingMethod::halfAwayFromZero, &rounded);
        }
        if (fitsInt64(v)) {
            MediaTime result = MediaTime::make(static_cast<std::int64_t>(v), timescale);
            result.epoch = epoch;
            if (rounded) {
                result.flags |= MediaTime::kHasBeenRounded;
            }
            return result;
        }
        if (timescale == 1) {
            return infinityOfSign(num < 0 ? -1 : 1);
        }
        // Two times of value 2^62 at timescale 2 add up to 2^63, one too many for 64 bits; at
        // timescale 1 the sum is 2^62 and still exact.
        timescale /= 2;
    }
}

// a + sign * b.
MediaTime addSigned(const MediaTime& a, const MediaTime& b, int sign) {
    if (!a.isValid() || !b.isValid()) {
        return MediaTime::invalid();
    }
    const int infA = infinitySign(a);
    // With the sign applied, infinity minus infinity becomes a clash of opposite signs and is
    // invalid, while infinity minus negative infinity stays infinite.
    const int infB = infinitySign(b) * sign;
    if (infA != 0 && infB != 0) {
        return infA == infB ? infinityOfSign(infA) : MediaTime::invalid();
    }
    // Tested before the indefinite case, so an infinity outweighs an indefinite operand.
    if (infA != 0 || infB != 0) {
        return infinityOfSign(infA != 0 ? infA : infB);
    }
    if (a.isIndefinite() || b.isIndefinite()) {
        return MediaTime::indefinite();
    }
    if (a.epoch != b.epoch) {
        return MediaTime::invalid();
    }
    const bool rounded = a.hasBeenRounded() || b.hasBeenRounded();
    if (a.timescale == b.timescale) {
        const Wide sum = Wide{a.value} + sign * Wide{b.value};
        return fromRational(sum, a.timescale, a.timescale, rounded, a.epoch);
    }
    // The sum is formed exactly over the common multiple: 1/2 + 1/3 becomes (3 + 2) / 6. A
    // multiple above kMaxTimescale remains the denominator, and only the result is rounded to that
    // limit. Each factor is below 2^31, so the sum stays below 2^95 and its later product with a
    // timescale below 2^126, within 128 bits.
    const std::int64_t lcm = std::lcm<std::int64_t>(a.timescale, b.timescale);
    const Wide sum = Wide{a.value} * (lcm / a.timescale) + sign * Wide{b.value} * (lcm / b.timescale);
    const auto timescale =
        static_cast<std::int32_t>(lcm <= MediaTime::kMaxTimescale ? lcm : MediaTime::kMaxTimescale);
    return fromRational(sum, lcm, timescale, rounded, a.epoch);
}

// Rank of the kind of a time in the comparison order.
int kindRank(const MediaTime& t) {
    // From lowest to highest: negative infinity, numbers, indefinite, positive infinity, invalid.
    if (!t.isValid()) {
        return 4;
    }
    if (t.isPositiveInfinity()) {
        return 3;
    }
    if (t.isIndefinite()) {
        return 2;
    }
    if (t.isNegativeInfinity()) {
        return 0;
    }
    return 1;
}

} // namespace

MediaTime MediaTime::makeWithSeconds(double seconds, std::int32_t preferredTimescale) {
    if (preferredTimescale <= 0 || std::isnan(seconds)) {
        return invalid();
    }
    if (std::isinf(seconds)) {
        return infinityOfSign(seconds < 0 ? -1 : 1);
    }
    // 2^63 as a long double; values at or beyond it do not fit.
    constexpr long double kLimit = 9223372036854775808.0L;
    std::int32_t timescale = preferredTimescale;
    for (;;) {
        const long double scaled = std::roundl(static_cast<long double>(seconds) * timescale);
        // The lower bound is included and the upper is not, as 64 bits hold -2^63 but not 2^63.
        if (scaled < kLimit && scaled >= -kLimit) {
            MediaTime result = make(static_cast<std::int64_t>(scaled), timescale);
            // Judged by reading the result back: 0.25 at timescale 10 becomes 3/10 and is marked,
            // while 0.1 becomes 1/10, which reads back as the same double and is not.
            if (result.seconds() != seconds) {
                result.flags |= kHasBeenRounded;
            }
            return result;
        }
        if (timescale == 1) {
            return infinityOfSign(seconds < 0 ? -1 : 1);
        }
        timescale /= 2;
    }
}

double MediaTime::seconds() const {
    if (isPositiveInfinity()) {
        return std::numeric_limits<double>::infinity();
    }
    if (isNegativeInfinity()) {
        return -std::numeric_limits<double>::infinity();
    }
    if (!isNumeric()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return static_cast<double>(value) / static_cast<double>(timescale);
}

MediaTime MediaTime::convertScale(std::int32_t newTimescale, RoundingMethod method) const {
    if (!isValid()) {
        return invalid();
    }
    // Infinite and indefinite times have no value to scale and come back unchanged, even for a
    // timescale that is not positive.
    if (!isNumeric()) {
        return *this;
    }
    if (newTimescale <= 0) {
        return invalid();
    }
    if (newTimescale == timescale) {
        return *this;
    }
    bool rounded = hasBeenRounded();
    // 1/3 at timescale 10 is 10 / 3, which halfAwayFromZero turns into 3/10, marked as rounded.
    const Wide v = roundedDivide(Wide{value} * newTimescale, timescale, method, &rounded);
    if (!fitsInt64(v)) {
        return invalid();
    }
    MediaTime result = make(static_cast<std::int64_t>(v), newTimescale);
    result.epoch = epoch;
    if (rounded) {
        result.flags |= kHasBeenRounded;
    }
    return result;
}

MediaTime MediaTime::add(const MediaTime& a, const MediaTime& b) {
    return addSigned(a, b, 1);
}

MediaTime MediaTime::subtract(const MediaTime& a, const MediaTime& b) {
    return addSigned(a, b, -1);
}

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
    const int rankA = kindRank(a);
    const int rankB = kindRank(b);
    if (rankA != rankB) {
        return rankA < rankB ? -1 : 1;
    }
    // Two times of the same special kind are equal, two invalid ones included.
    if (rankA != 1) {
        return 0;
    }
    // The epoch outranks the value: 100 seconds in epoch 0 come before 1 second in epoch 1.
    if (a.epoch != b.epoch) {
        return a.epoch < b.epoch ? -1 : 1;
    }
    // Cross-multiplied, both timescales positive: exact.
    const Wide left = Wide{a.value} * b.timescale;
    const Wide right = Wide{b.value} * a.timescale;
    return left < right ? -1 : (left > right ? 1 : 0);
}

std::string MediaTime::description() const {
    if (!isValid()) {
        return "{invalid}";
    }
    if (isPositiveInfinity()) {
        return "{+infinity}";
    }
    if (isNegativeInfinity()) {
        return "{-infinity}";
    }
    if (isIndefinite()) {
        return "{indefinite}";
    }
    // A plain 3/2 prints as {3/2 = 1.5}; the rounded mark and the epoch are added only when they
    // apply.
    std::ostringstream out;
    out << '{' << value << '/' << timescale << " = " << seconds();
    if (hasBeenRounded()) {
        out << ", rounded";
    }
    if (epoch != 0) {
        out << ", epoch " << epoch;
    }
    out << '}';
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const MediaTime& time) {
    return out << time.description();
}

} // namespace qv
