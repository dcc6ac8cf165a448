#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qv {

/// Start time and duration, in seconds, of one segment of a track.
struct SegmentTiming {
    double startTime = 0.0;
    double duration = 0.0;
    friend bool operator==(const SegmentTiming&, const SegmentTiming&) = default;
};

/// The segments of one track (one recording and type) by sequence number.
using TrackTimings = std::map<std::int64_t, SegmentTiming>;

/// The one rule for a segment's start within its track, used by the segment cache, the database fallback on a
/// cache miss, the start-time repair and sumDurationsBefore, so a segment gets the same start whichever path
/// computes it: the sum of the durations of the track's segments numbered 1 to sequence - 1, added in
/// ascending order. A missing sequence adds nothing; sequence 0 (final markers and other non-segment files)
/// and sequences at or above the given one never count; a sequence below 2 starts at 0.0. Only the durations
/// of `track` are read.
double segmentStartTime(const TrackTimings& track, std::int64_t sequence);

/// The segment-cache key of a track: uuid + "-" + type.
inline std::string segmentCacheKey(const std::string& uuid, const std::string& type) {
    return uuid + "-" + type;
}

/// A duration or start time as the queue's log lines write it: the shortest decimal form that reads back as
/// the same value, with at least one digit after the point ("0.0", "2.0", "12.533").
std::string formatSeconds(double seconds);

} // namespace qv
