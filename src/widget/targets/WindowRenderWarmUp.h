#pragma once

#include <functional>

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"

namespace qv {

inline constexpr Clock::Duration kWindowRenderWarmUpLimit = std::chrono::seconds(5);

/// Takes one screenshot of a stand-alone window before its stream starts, so the window has drawn its
/// contents, waiting at most 5 s. `screenshot` runs as an independent task on `executor` and is never
/// cancelled: past the limit it runs to its end unobserved. Returns whether the limit passed first. A
/// failed screenshot is logged as a warning and does not hold the stream back.
Task<bool> windowRenderWarmUp(std::function<Task<void>()> screenshot, Executor& executor, Clock& clock,
                              QuorviaLogger logger);

} // namespace qv
