#pragma once

#include "core/model/CaptureSpec.h"
#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "platform/base/Geometry.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

struct AnnotationStroke;

/// The only seam through which the widget drives a take. An implementation is an actor: every requirement but
/// updateAnnotationStrokes runs on its own executor, one at a time, and may interleave with others at each of
/// its awaits; a take's one teardown and the superseded-take checks keep interleavings consistent.
///
/// Only the three starts throw; an error from them means that no take runs. Failures that end a running take
/// do not come back through here: the implementation tears the take down and tells the user itself.
class RecordingControllerProtocol {
public:
    virtual ~RecordingControllerProtocol() = default;

    /// Attaches the camera's video output to the camera session when it has none.
    virtual Task<void> ensureCameraOutput() = 0;
    /// Attaches the microphone's audio output; false when it could not (an overlapping call answers with the
    /// first one's outcome, or false after 2.0 s).
    virtual Task<bool> ensureAudioOutput() = 0;
    /// The pre-flight checks of a screen take; false when the user chose not to go on.
    virtual Task<bool> runPreflightChecks() = 0;
    /// Starts a screen take. `countInStartedAt` is the continuous-clock instant from which the count-in runs
    /// (none: from the call). Returns once the take is live, or when a newer take or a teardown overtook it
    /// during go-live; throws when the start was abandoned or failed before going live, after dropping its
    /// recorders, stopping its health tasks and publishing the emptied snapshot.
    virtual Task<void> startRecording(CaptureSpec spec,
                                      std::optional<Clock::ContinuousTime> countInStartedAt) = 0;
    /// Starts a camera-only take (with the microphone when one is active); throws like startRecording.
    virtual Task<void> startCameraRecording() = 0;
    /// Stops the current take and completes it for the user. False only when another operation already
    /// claimed the take's teardown (then call ensureStopped()); true otherwise, also when nothing recorded.
    virtual Task<bool> stopRecording() = 0;
    /// Waits (at most 10 s) until the teardown of the take a refused stop or cancel named, else of the
    /// current take, has completed; runs a stop first when none was claimed. Always returns.
    virtual Task<void> ensureStopped() = 0;
    /// Discards the current take; false when another operation already claimed its teardown.
    virtual Task<bool> cancelRecording() = 0;
    virtual Task<void> pauseRecording() = 0;
    virtual Task<void> resumeRecording() = 0;
    /// Begins the take again while the screen capture keeps running; throws when the new start-up fails.
    virtual Task<void> restartRecording() = 0;
    /// Re-applies the content filter to the running stream; failures are ignored.
    virtual Task<void> refreshContentFilter() = 0;
    /// The rectangle of the current capture target in global screen coordinates (top-left origin, points);
    /// none without a target.
    virtual Task<std::optional<Rect>> recordingBounds() = 0;
    virtual Task<std::optional<std::uint32_t>> keyDisplayId() = 0;
    /// Synchronous, any thread: hands the strokes to a window recording's annotation compositor.
    virtual void updateAnnotationStrokes(const std::vector<AnnotationStroke>& strokes) = 0;
    /// Re-attaches the microphone output after its session was replaced during a take.
    virtual Task<bool> reconnectAudio() = 0;
    /// The sample sink gave up on finding sound in the current take's microphone stream. Any thread.
    virtual bool failedToDetectAudio() const = 0;

    /// startRecording from the moment of the call.
    Task<void> startRecording(CaptureSpec spec) { return startRecording(std::move(spec), std::nullopt); }
};

} // namespace qv
