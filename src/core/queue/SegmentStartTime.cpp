/*
 * Adds up segment durations to find where a segment starts, and formats seconds for log lines.
 */
#include "core/queue/SegmentStartTime.h"

#include <fmt/format.h>

namespace qv {

double segmentStartTime(const TrackTimings& track, std::int64_t sequence) {
    double start = 0.0;
    if (sequence < 2) {
        return start;
    }
    // Starting at key 1 skips sequence 0: with durations 2.0 and 3.0 for segments 1 and 2,
    // sequence 3 starts at 5.0.
    for (auto it = track.lower_bound(1); it != track.end() && it->first < sequence; ++it) {
        start += it->second.duration;
    }
    return start;
}

std::string formatSeconds(double seconds) {
    std::string text = fmt::format("{}", seconds);
    if (text.find_first_of(".eEn") == std::string::npos) { // no point, exponent, "nan" or "inf"
        text += ".0";
    }
    return text;
}

} // namespace qv
