/*
 * Takes the anchor and every later reading from the same clock, so that their difference is a real
 * duration.
 */
#include "core/recording/MasterClock.h"

#include "platform/media/HostClock.h"

namespace qv {

MasterClock::MasterClock(Clock& clock) : clock_(clock), startTime_(hostTimeNow(clock)) {}

MediaTime MasterClock::hostTimeNow(const Clock& clock) {
    return HostClock::time(clock.hostNow());
}

MediaTime MasterClock::elapsed() const {
    return hostTimeNow(clock_) - startTime();
}

void MasterClock::reset() {
    startTime_.set(hostTimeNow(clock_));
}

} // namespace qv
