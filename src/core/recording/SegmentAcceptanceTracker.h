#pragma once

#include "platform/media/MediaTime.h"

#include <optional>

namespace qv {

/// The per-recorder filter that refuses a segment callback repeating the last accepted one exactly, and
/// segments of (near) zero length. Not safe for concurrent use: the owning recorder calls it under its
/// tracker lock.
struct SegmentAcceptanceTracker {
    /// Segments not longer than this are refused; every recorder uses 0.0001 s.
    static constexpr double kDefaultMinimumDuration = 0.0001;

    std::optional<MediaTime> lastStart;
    std::optional<MediaTime> lastDuration;
    double minimumDuration = kDefaultMinimumDuration;

    /// Whether the recorder writes a segment of this start and duration; an accepted segment with a known
    /// start and a valid duration becomes the last one. In order: no or an invalid duration is accepted
    /// (nothing stored); a duration not strictly longer than minimumDuration is refused (also NaN seconds);
    /// no or an invalid start is accepted (nothing stored); an exact repeat (rational comparison) of the last
    /// stored pair is refused; otherwise the pair is stored and accepted.
    bool accept(std::optional<MediaTime> start, std::optional<MediaTime> duration);

    /// Forgets the last segment.
    void clear() {
        lastStart.reset();
        lastDuration.reset();
    }
};

} // namespace qv
