/*
 * Converts between the time points of the current Clock and nanosecond media times, so that now()
 * is just time() applied to the clock's present reading.
 */
#include "platform/media/HostClock.h"

#include <chrono>

namespace qv {

MediaTime HostClock::now() {
    return time(Clock::current().hostNow());
}

MediaTime HostClock::time(Clock::HostTime hostTime) {
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(hostTime.time_since_epoch()).count();
    return MediaTime::make(nanoseconds, kTimescale);
}

Clock::HostTime HostClock::hostTime(const MediaTime& time) {
    if (!time.isNumeric()) {
        return Clock::HostTime{};
    }
    const MediaTime inNanoseconds = time.convertScale(kTimescale);
    // Checked again because a time too large for 64-bit nanoseconds converts to an invalid one; it
    // too gives the epoch.
    if (!inNanoseconds.isNumeric()) {
        return Clock::HostTime{};
    }
    return Clock::HostTime(
        std::chrono::duration_cast<Clock::HostTime::duration>(std::chrono::nanoseconds(inNanoseconds.value)));
}

} // namespace qv
