#pragma once

// The media layer: the time values, sample buffers and (later) pixel buffers, format descriptions, audio
// buffers and the host-time clock that the recorders, the capture stream and the recording controller pass
// around. Plain values without a platform behind them; the encoder and capture backends build on them.

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace qv {

/// A rational media time: `value` / `timescale` seconds on the timeline named by `epoch`, with flags that
/// mark validity, rounding and the non-numeric times (positive or negative infinity, indefinite).
///
/// - The default value is the invalid time (every field 0).
/// - A time is valid when its kValid flag is set and, for a numeric time, its timescale is positive.
/// - Numeric means valid and neither infinite nor indefinite.
/// - Times compare as rational numbers, so 1/2 equals 300/600. Across kinds the order is: negative infinity
///   < every numeric time < indefinite < positive infinity < invalid; invalid times equal each other, as do
///   equal infinities and indefinite times. Numeric times of different epochs order by epoch first.
/// - Arithmetic is exact where the result fits (see add()); kHasBeenRounded marks a result that is not.
struct MediaTime {
    static constexpr std::uint32_t kValid = 1u << 0;
    static constexpr std::uint32_t kHasBeenRounded = 1u << 1;
    static constexpr std::uint32_t kPositiveInfinity = 1u << 2;
    static constexpr std::uint32_t kNegativeInfinity = 1u << 3;
    static constexpr std::uint32_t kIndefinite = 1u << 4;

    /// The largest timescale that add() and subtract() give a result of mixed timescales.
    static constexpr std::int32_t kMaxTimescale = 1'000'000'000;

    /// How a value is rounded when a time is expressed in another timescale.
    enum class RoundingMethod {
        halfAwayFromZero, // the default: 2.5 -> 3, -2.5 -> -3
        towardZero,
        awayFromZero,
        towardPositiveInfinity,
        towardNegativeInfinity,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    /// value / timescale seconds; invalid when timescale is not positive.
    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
        return timescale > 0 ? MediaTime{value, timescale, kValid, 0} : MediaTime{};
    }
    static constexpr MediaTime invalid() { return MediaTime{}; }
    /// 0/1 s.
    static constexpr MediaTime zero() { return MediaTime{0, 1, kValid, 0}; }
    static constexpr MediaTime positiveInfinity() { return MediaTime{0, 0, kValid | kPositiveInfinity, 0}; }
    static constexpr MediaTime negativeInfinity() { return MediaTime{0, 0, kValid | kNegativeInfinity, 0}; }
    static constexpr MediaTime indefinite() { return MediaTime{0, 0, kValid | kIndefinite, 0}; }

    /// `seconds` in `preferredTimescale`, rounded half away from zero. kHasBeenRounded is set when the result
    /// does not read back as exactly `seconds`. When the value would not fit 64 bits the timescale is halved
    /// until it does; at timescale 1 the result is the infinity of that sign. Not-a-number, or a timescale
    /// that is not positive, gives the invalid time; an infinite `seconds` gives that infinity.
    static MediaTime makeWithSeconds(double seconds, std::int32_t preferredTimescale);

    constexpr bool isValid() const {
        if ((flags & kValid) == 0) {
            return false;
        }
        return (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) != 0 || timescale > 0;
    }
    constexpr bool isPositiveInfinity() const { return isValid() && (flags & kPositiveInfinity) != 0; }
    constexpr bool isNegativeInfinity() const {
        return isValid() && !isPositiveInfinity() && (flags & kNegativeInfinity) != 0;
    }
    constexpr bool isIndefinite() const {
        return isValid() && !isPositiveInfinity() && !isNegativeInfinity() && (flags & kIndefinite) != 0;
    }
    constexpr bool isNumeric() const {
        return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0;
    }
    constexpr bool hasBeenRounded() const { return (flags & kHasBeenRounded) != 0; }

    /// The time in seconds: NaN for an invalid or indefinite time, +/-infinity for the infinities.
    double seconds() const;

    /// This time in `newTimescale`, rounded by `method` (kHasBeenRounded set when the value changed by
    /// rounding). A non-numeric time comes back unchanged; a timescale that is not positive, or a value that
    /// would not fit 64 bits in the new timescale, gives the invalid time.
    MediaTime convertScale(std::int32_t newTimescale,
                           RoundingMethod method = RoundingMethod::halfAwayFromZero) const;

    /// a + b. Same timescales keep it; different ones give their least common multiple, or kMaxTimescale
    /// (rounded half away from zero) when that is larger. A value that would not fit 64 bits halves the
    /// timescale until it fits, and past timescale 1 becomes the infinity of its sign. The result is marked
    /// rounded when either operand was or rounding happened.
    /// Non-numeric operands: invalid if either is invalid or the numeric operands' epochs differ; one
    /// infinity gives that infinity; +inf + -inf is invalid; otherwise an indefinite operand gives
    /// indefinite.
    static MediaTime add(const MediaTime& a, const MediaTime& b);
    /// a - b, with the rules of add() applied to a and the negation of b (so +inf - +inf is invalid).
    static MediaTime subtract(const MediaTime& a, const MediaTime& b);
    /// -1, 0 or 1 in the order described above.
    static int compare(const MediaTime& a, const MediaTime& b);

    /// Field by field, unlike ==, which compares the times' values.
    constexpr bool isIdenticalTo(const MediaTime& other) const {
        return value == other.value && timescale == other.timescale && flags == other.flags &&
               epoch == other.epoch;
    }

    /// "{value/timescale = seconds}" or the name of a non-numeric time; for logs and test output.
    std::string description() const;

    friend MediaTime operator+(const MediaTime& a, const MediaTime& b) { return add(a, b); }
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b) { return subtract(a, b); }
    friend bool operator==(const MediaTime& a, const MediaTime& b) { return compare(a, b) == 0; }
    friend std::weak_ordering operator<=>(const MediaTime& a, const MediaTime& b) {
        const int c = compare(a, b);
        return c < 0 ? std::weak_ordering::less
                     : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
    }
};

std::ostream& operator<<(std::ostream& out, const MediaTime& time);

} // namespace qv
