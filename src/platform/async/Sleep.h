#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Task.h"

namespace qv {

/// Suspends the current task for `duration` of continuous time on Clock::current() (first form) or on
/// `clock`.
///
/// - Throws CancellationError when the task is cancelled before or during the sleep; a cancellation during
///   the sleep wakes it at once (the timer is removed).
/// - A zero or negative duration does not suspend (but still checks cancellation).
/// - The task resumes on the executor it slept on (the shared pool when it slept on none). With a ManualClock
///   it wakes during advance() and runs when that executor is run.
Task<void> sleepFor(Clock::Duration duration);
Task<void> sleepFor(Clock& clock, Clock::Duration duration);

/// Like sleepFor, up to a continuous-time deadline of `clock`.
Task<void> sleepUntil(Clock& clock, Clock::ContinuousTime deadline);

} // namespace qv
