#pragma once

#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"

#include <cstdint>
#include <optional>

namespace qv {

// Re-timing of sample buffers for the recorders. Each returns a new buffer that shares the given one's
// payload; the given buffer is never changed. Pure functions, callable from any thread.

/// Every timing entry with its presentation time minus `offset` and, when valid, its decode time minus
/// `offset` (an invalid decode time stays invalid); durations unchanged. Nothing when the copy cannot be
/// made.
std::optional<SampleBuffer> rebasedTiming(const SampleBuffer& sample, const MediaTime& offset);

/// Every timing entry with only its presentation time minus `offset`; decode times and durations unchanged.
/// Nothing when the buffer's timing entries cannot be read (it has none) or the copy cannot be made.
std::optional<SampleBuffer> rebasedPresentationTimes(const SampleBuffer& sample, const MediaTime& offset);

/// A copy whose one timing entry is `timing`, shifted like rebasedTiming() unless `offset` equals zero.
std::optional<SampleBuffer> rebasedSingleTiming(const SampleBuffer& sample, const SampleTimingInfo& timing,
                                                const MediaTime& offset);

/// Pulls a presentation time that lies within one frame at 30 fps (1/30 s) of `reference` 10 % of the way
/// toward it: the copy's one timing entry has the buffer's duration and, as presentation and decode time,
/// reference + 0.9 x (presentation time - reference), expressed in `preferredTimescale`. A buffer further
/// away, or one for which that time is not a numeric time (an invalid stamp or reference, a timescale outside
/// 1...2^31-1), comes back as the given buffer itself.
SampleBuffer smoothedTiming(const SampleBuffer& sample, const MediaTime& reference,
                            std::int64_t preferredTimescale);

} // namespace qv
