#pragma once

#include "platform/media/SampleBuffer.h"

#include <algorithm>
#include <mutex>

namespace qv {

/// How much sound waits for a consumer, bounded by its length rather than by a count of buffers: sources hand
/// over anything from a few milliseconds to seconds of sound at a time, and a count of buffers that is ample
/// for one is a fraction of a second for another (64 buffers of a monitor's 5 ms reads last a third of a
/// second, which a busy machine can hold a consumer back for; the sound lost then is a hole in the track).
///
/// Thread-safe: buffers are admitted by the producer and released by the consumer.
class SoundBacklog {
public:
    /// Four seconds of stereo float sound is about 1.5 MB.
    static constexpr double kSeconds = 4.0;

    /// Whether `buffer` may join the backlog (it is counted then): false when it would take the backlog past
    /// kSeconds of sound. An empty backlog takes a buffer of any length.
    bool admit(const SampleBuffer& buffer) {
        // Sums of buffer lengths may come out a hair long in floating point.
        constexpr double kTolerance = 1e-9;
        const double seconds = length(buffer);
        std::lock_guard lock(mutex_);
        if (seconds_ > 0 && seconds_ + seconds > kSeconds + kTolerance) {
            return false;
        }
        seconds_ += seconds;
        return true;
    }
    /// The consumer took `buffer` off the backlog.
    void release(const SampleBuffer& buffer) {
        std::lock_guard lock(mutex_);
        seconds_ = std::max(0.0, seconds_ - length(buffer));
    }
    /// The backlog was dropped as a whole.
    void clear() {
        std::lock_guard lock(mutex_);
        seconds_ = 0;
    }

private:
    static double length(const SampleBuffer& buffer) {
        const MediaTime duration = buffer.duration();
        return duration.isNumeric() ? duration.seconds() : 0;
    }

    std::mutex mutex_;
    double seconds_ = 0;
};

} // namespace qv
