#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {

// A source of random numbers, injected wherever behaviour is random (back-off jitter) so tests can make it
// deterministic. Implementations are safe to share between threads.
class RandomSource {
public:
    virtual ~RandomSource() = default;

    // 64 uniformly distributed random bits.
    virtual std::uint64_t nextUInt64() = 0;

    // A uniform double in the closed range [lower, upper]: an integer r drawn uniformly from 0...2^53
    // (inclusive) and mapped to lower + (upper - lower) * r / 2^53. Requires lower <= upper.
    double uniform(double lower, double upper);
    // A uniform integer in the closed range [lower, upper] (no modulo bias). Requires lower <= upper.
    std::int64_t uniformInt(std::int64_t lower, std::int64_t upper);

    // The process-wide source seeded from the operating system.
    static RandomSource& system();
};

// A deterministic source for tests: the same seed yields the same sequence on every platform.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed);
    std::uint64_t nextUInt64() override;

private:
    std::mutex mutex_;
    std::uint64_t state_[4];
};

} // namespace qv
