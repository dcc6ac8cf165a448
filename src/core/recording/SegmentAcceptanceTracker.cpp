#include "core/recording/SegmentAcceptanceTracker.h"

namespace qv {

bool SegmentAcceptanceTracker::accept(std::optional<MediaTime> start, std::optional<MediaTime> duration) {
    if (!duration || !duration->isValid()) {
        return true;
    }
    // Written so that NaN seconds (an indefinite duration) are refused too.
    if (!(duration->seconds() > minimumDuration)) {
        return false;
    }
    if (!start || !start->isValid()) {
        return true;
    }
    if (lastStart && lastDuration && lastDuration->isValid() && *start == *lastStart &&
        *duration == *lastDuration) {
        return false;
    }
    lastStart = start;
    lastDuration = duration;
    return true;
}

} // namespace qv
