#include "core/recording/MasterClock.h"

#include <chrono>

namespace qv {

MasterClock::MasterClock(Clock& clock) : clock_(clock), startTime_(hostTimeNow(clock)) {}

MediaTime MasterClock::hostTimeNow(const Clock& clock) {
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.hostNow().time_since_epoch()).count();
    return MediaTime::make(nanos, 1'000'000'000);
}

MediaTime MasterClock::elapsed() const {
    return hostTimeNow(clock_) - startTime();
}

void MasterClock::reset() {
    startTime_.set(hostTimeNow(clock_));
}

} // namespace qv
