#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "platform/base/UserDefaults.h"

#include <optional>

namespace qv {

/// The count-in length: the preference "countIn" in whole seconds, clamped to 0...5; 3 when the key holds
/// nothing, 0 when what it holds is no number (NaN included).
int countInSeconds(const UserDefaults& defaults);

/// The moment a take's count-in ends, on a clock's continuous timeline. A plain value: copy it to any task.
struct CountInGate {
    Clock* clock = nullptr;
    Clock::ContinuousTime deadline;

    /// deadline = `start` (or the clock's present instant) + `duration`.
    CountInGate(Clock& clock, Clock::Duration duration,
                std::optional<Clock::ContinuousTime> start = std::nullopt);

    bool hasPassed() const { return clock->continuousNow() >= deadline; }
    /// Sleeps until the deadline (returns at once when it has passed); throws CancellationError when the
    /// waiting task is cancelled.
    Task<void> wait() const;
};

/// An unbroken run of deliveries of one capture source, as the sample sink follows it. Times are host-clock
/// seconds.
struct DeliveryRun {
    std::optional<double> runStart;
    std::optional<double> lastFrame;
    int frameCount = 0;

    friend bool operator==(const DeliveryRun&, const DeliveryRun&) = default;
};

} // namespace qv
