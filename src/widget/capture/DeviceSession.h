#pragma once

// The capture-session steps the microphone and camera controllers share. The session steps run on the
// controller's session queue; the waits run on the injected clock.

#include "platform/async/Clock.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Task.h"
#include "platform/base/Error.h"
#include "platform/capture/CaptureSession.h"

#include <memory>

namespace qv {

/// Adds `input` inside a configuration the caller began and commits it. A session that refuses the input is
/// committed unchanged and `refusal` is thrown.
void addInputAndCommit(CaptureSession& session, const std::shared_ptr<CaptureInput>& input,
                       const Error& refusal);

/// Removes the session's device inputs of `type`, inside a configuration the caller began.
void removeDeviceInputs(CaptureSession& session, MediaType type);

/// Stops `session` on `queue` and waits on `clock`, 100 ms at a time, until it reports stopped. A session
/// that does not is let go all the same after 5 s.
Task<void> stopWithinBound(SerialQueue& queue, Clock& clock, std::shared_ptr<CaptureSession> session);

/// A sleep that a cancellation only shortens.
Task<void> pause(Clock& clock, Clock::Duration duration);

const char* boolText(bool value);

} // namespace qv
