#pragma once

#include "platform/desktop/PowerAssertion.h"

#include <cstdint>
#include <string_view>

namespace qv {

/// Keeps the display awake while a take records: holds one no-display-sleep assertion of the power manager.
/// The recording controller owns one, calls preventSleep() when a screen or camera-only take starts and
/// allowSleep() on every path that ends a take. Not thread-safe: the controller serialises its calls.
class SleepPreventer {
public:
    /// The text the desktop may show the user while the assertion is held.
    static constexpr std::string_view kReason = "Quorvia is preventing sleep only while recording";

    /// Holds nothing. Destroying it gives nothing back: the owner calls allowSleep() first.
    explicit SleepPreventer(PowerAssertion& powerAssertion);
    SleepPreventer(const SleepPreventer&) = delete;
    SleepPreventer& operator=(const SleepPreventer&) = delete;

    /// 0 when none is held.
    std::uint32_t assertionID() const noexcept { return assertionID_; }

    /// Takes a new assertion, releasing one still held first.
    void preventSleep();
    /// Releases the held assertion, if any; returns the release's result (0 when nothing was held).
    int allowSleep();

private:
    PowerAssertion& powerAssertion_;
    std::uint32_t assertionID_ = 0;
};

} // namespace qv
