#pragma once

#include "platform/async/Clock.h"
#include "platform/media/MediaTime.h"

namespace qv {

/// The host-time clock of the media layer: CLOCK_MONOTONIC in nanoseconds (timescale 1,000,000,000). Every
/// captured sample (screen, camera, microphone, system sound) is stamped on it, so the master clock, the
/// composition barrier and the heartbeat can compare their times directly.
///
/// It reads Clock::current(), so a test that installs a ManualClock drives it too.
class HostClock {
public:
    static constexpr std::int32_t kTimescale = 1'000'000'000;

    /// The current host time.
    static MediaTime now();
    /// A host time point as a media time on this clock.
    static MediaTime time(Clock::HostTime hostTime);
    /// The host time point of a media time on this clock (rounded to nanoseconds); the epoch when `time` is
    /// not numeric.
    static Clock::HostTime hostTime(const MediaTime& time);
};

} // namespace qv
