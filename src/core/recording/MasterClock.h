#pragma once

#include "platform/async/Clock.h"
#include "platform/base/Locked.h"
#include "platform/media/MediaTime.h"

namespace qv {

/// The host-time reference of a take. The recording controller owns one clock and anchors it with reset()
/// when a take goes live; every stream (screen, camera, microphone, system sound) re-times its samples
/// against that same anchor, so the segment files of one take share one time line.
///
/// Times are host time (CLOCK_MONOTONIC of `clock`) in nanoseconds, timescale 1,000,000,000: the timeline on
/// which every captured sample is stamped. startTime() may be read from any thread while the controller
/// resets it; the value is guarded by a leaf lock.
class MasterClock {
public:
    /// Anchored at `clock`'s current host time.
    explicit MasterClock(Clock& clock = Clock::current());

    /// The anchor of the take.
    MediaTime startTime() const { return startTime_.get(); }
    void setStartTime(MediaTime time) { startTime_.set(time); }

    /// The current host time minus startTime().
    MediaTime elapsed() const;
    /// Anchors the take at the current host time.
    void reset();

    /// `clock`'s current host time as a media time.
    static MediaTime hostTimeNow(const Clock& clock);

private:
    Clock& clock_;
    Locked<MediaTime> startTime_;
};

} // namespace qv
