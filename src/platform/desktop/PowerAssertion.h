#pragma once

#include <cstdint>
#include <string>

namespace qv {

/// The power manager's assertions: while one is held, the display does not go to sleep.
///
/// create() takes an assertion of `type` at `level` with the `reason` text that the desktop may show the
/// user, and returns its identifier (never 0), or 0 when none could be taken. release() gives the assertion
/// of that identifier back and returns 0 on success, or an errno-style code. Implementations are thread-safe.
class PowerAssertion {
public:
    /// The type that keeps the display from sleeping, and the level "on".
    static constexpr const char* kNoDisplaySleepType = "NoDisplaySleepAssertion";
    static constexpr int kLevelOn = 255;

    virtual ~PowerAssertion() = default;
    virtual std::uint32_t create(const std::string& type, int level, const std::string& reason) = 0;
    virtual int release(std::uint32_t id) = 0;
};

} // namespace qv
