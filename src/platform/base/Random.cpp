/*
 * Turns raw 64-bit draws into doubles and integers in a closed range, and supplies two
 * xoshiro256** generators behind nextUInt64(). uniform() and uniformInt() both go through
 * uniformUpTo(), which may take several draws for one result. The generators differ in how they
 * are seeded: from getrandom, or by expanding one number with splitMix64().
 */
#include "platform/base/Random.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <ctime>
#include <limits>

#include <sys/random.h>

namespace qv {

namespace {

std::uint64_t splitMix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// k must lie in 1 to 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

// xoshiro256** step.
std::uint64_t nextXoshiro(std::uint64_t (&s)[4]) {
    std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// Uniform in [0, bound] (inclusive), by rejection.
std::uint64_t uniformUpTo(RandomSource& source, std::uint64_t bound) {
    // bound + 1 would wrap to 0 here, and the modulo below would divide by zero.
    if (bound == std::numeric_limits<std::uint64_t>::max()) {
        return source.nextUInt64();
    }
    std::uint64_t range = bound + 1;
    // The largest multiple of range that fits; values at or above it would bias the result.
    std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - (std::numeric_limits<std::uint64_t>::max() % range);
    for (;;) {
        std::uint64_t r = source.nextUInt64();
        // With bound 9, range is 10 and limit ends in 610, so the last six 64-bit values are drawn
        // again and each remainder stays equally likely.
        if (r < limit) {
            return r % range;
        }
    }
}

class SystemRandomSource final : public RandomSource {
public:
    SystemRandomSource() {
        std::uint64_t seed[4] = {};
        if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
            std::uint64_t x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this)) ^
                              static_cast<std::uint64_t>(std::time(nullptr));
            for (auto& s : seed) {
                s = splitMix64(x);
            }
        }
        for (int i = 0; i < 4; ++i) {
            state_[i] = seed[i];
        }
        // An all-zero state maps to itself, so the generator would return 0 forever.
        if ((state_[0] | state_[1] | state_[2] | state_[3]) == 0) {
            state_[0] = 1;
        }
    }
    std::uint64_t nextUInt64() override {
        std::lock_guard lock(mutex_);
        return nextXoshiro(state_);
    }

private:
    std::mutex mutex_;
    std::uint64_t state_[4];
};

} // namespace

double RandomSource::uniform(double lower, double upper) {
    assert(lower <= upper);
    constexpr std::uint64_t kSteps = 1ULL << 53;
    std::uint64_t r = uniformUpTo(*this, kSteps);
    double value = lower + (upper - lower) * (static_cast<double>(r) / static_cast<double>(kSteps));
    return std::min(value, upper); // rounding must not step past the bound
}

std::int64_t RandomSource::uniformInt(std::int64_t lower, std::int64_t upper) {
    assert(lower <= upper);
    // Unsigned arithmetic avoids signed overflow: -3 to 4 gives span 7, and a draw of 5 wraps
    // round to 2. The full int64 range gives the maximum span, which uniformUpTo() handles without
    // a modulo.
    std::uint64_t span = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lower) + uniformUpTo(*this, span));
}

RandomSource& RandomSource::system() {
    static SystemRandomSource source;
    return source;
}

// splitMix64() advances seed on each call and maps different inputs to different outputs, so at
// most one of the four words can be zero.
SeededRandomSource::SeededRandomSource(std::uint64_t seed) {
    for (auto& s : state_) {
        s = splitMix64(seed);
    }
}

std::uint64_t SeededRandomSource::nextUInt64() {
    std::lock_guard lock(mutex_);
    return nextXoshiro(state_);
}

} // namespace qv
