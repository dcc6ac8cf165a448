/*
 * Reads the count-in length from the preferences and turns a length into an absolute deadline, so
 * tasks that begin waiting at different moments aim for the same instant.
 */
#include "widget/session/CountInGate.h"

#include "platform/async/Cancellation.h"
#include "platform/async/Sleep.h"

#include <algorithm>
#include <cmath>

namespace qv {

int countInSeconds(const UserDefaults& defaults) {
    if (!defaults.object("countIn")) {
        return 3;
    }
    std::int64_t value = 0;
    if (auto integer = defaults.integerValue("countIn")) {
        value = *integer;
    } else if (auto real = defaults.doubleValue("countIn"); real && !std::isnan(*real)) {
        // Clamped before the conversion: a value out of the integer range (or NaN) cannot be converted.
        value = static_cast<std::int64_t>(std::clamp(*real, -1.0, 6.0));
    }
    // A stored 9 gives 5 and -2 gives 0; a real 2.9 was already cut to 2.
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, 5));
}

CountInGate::CountInGate(Clock& clock, Clock::Duration duration, std::optional<Clock::ContinuousTime> start)
    : clock(&clock), deadline(start.value_or(clock.continuousNow()) + duration) {}

Task<void> CountInGate::wait() const {
    Clock& gateClock = *clock;
    const auto until = deadline;
    if (gateClock.continuousNow() >= until) {
        // With no sleep to notice it, a cancellation is checked for here.
        checkCancelled();
        co_return;
    }
    co_await sleepUntil(gateClock, until);
}

} // namespace qv
