#pragma once

#include <chrono>
#include <compare>
#include <string>

namespace qv {

class Clock; // platform/async/Clock.h

// A point in wall-clock time: seconds (with fraction) since the reference date 2001-01-01 00:00:00 UTC, the
// form in which the program stores and sends dates. Negative values are before 2001.
class Date {
public:
    // Seconds from the Unix epoch (1970-01-01) to the reference date.
    static constexpr double kReferenceDateUnixSeconds = 978307200.0;

    constexpr Date() = default;
    constexpr explicit Date(double secondsSinceReferenceDate) : seconds_(secondsSinceReferenceDate) {}

    static constexpr Date fromReferenceSeconds(double seconds) { return Date(seconds); }
    static constexpr Date fromUnix(double unixSeconds) {
        return Date(unixSeconds - kReferenceDateUnixSeconds);
    }
    static Date fromTimePoint(std::chrono::system_clock::time_point tp);
    // The current wall-clock time (system clock). Code under test takes the time from an injected clock
    // instead and converts it with fromTimePoint / fromUnix.
    static Date now();
    // The wall time of clock (a ManualClock in tests).
    static Date now(const Clock& clock);
    // The platform's "distant past" sentinel (about two thousand years back).
    static constexpr Date distantPast() { return Date(-63114076800.0); }
    // The platform's "distant future" sentinel (year 4001).
    static constexpr Date distantFuture() { return Date(63113904000.0); }

    constexpr double secondsSinceReferenceDate() const { return seconds_; }
    constexpr double toUnix() const { return seconds_ + kReferenceDateUnixSeconds; }
    std::chrono::system_clock::time_point toTimePoint() const;

    // Seconds from other to this date (positive when this date is later).
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    constexpr Date addingSeconds(double seconds) const { return Date(seconds_ + seconds); }

    // "yyyy-MM-dd HH:mm:ss +0000" (UTC, whole seconds), the default text form of a date.
    std::string description() const;

    constexpr auto operator<=>(const Date&) const = default;

private:
    double seconds_ = 0.0;
};

} // namespace qv
