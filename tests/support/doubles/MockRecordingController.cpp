/*
 * Answers each request with a fixed result and keeps no state, so the methods may be called in any
 * order and any number of times. The bare co_return bodies are what make these functions
 * coroutines that yield a finished Task.
 */
#include "support/doubles/MockRecordingController.h"

namespace qv {

Task<void> MockRecordingController::ensureCameraOutput() {
    co_return;
}

Task<bool> MockRecordingController::ensureAudioOutput() {
    co_return true;
}

Task<bool> MockRecordingController::runPreflightChecks() {
    co_return true;
}

Task<void> MockRecordingController::startRecording(CaptureSpec, std::optional<Clock::ContinuousTime>) {
    co_return;
}

Task<void> MockRecordingController::startCameraRecording() {
    co_return;
}

Task<bool> MockRecordingController::stopRecording() {
    // True even when nothing was started, and again on a second call.
    co_return true;
}

Task<void> MockRecordingController::ensureStopped() {
    co_return;
}

Task<bool> MockRecordingController::cancelRecording() {
    co_return true;
}

Task<void> MockRecordingController::pauseRecording() {
    co_return;
}

Task<void> MockRecordingController::resumeRecording() {
    co_return;
}

Task<void> MockRecordingController::restartRecording() {
    co_return;
}

Task<void> MockRecordingController::refreshContentFilter() {
    co_return;
}

Task<std::optional<Rect>> MockRecordingController::recordingBounds() {
    // Stays empty after startRecording() too, since the spec passed there is not kept.
    co_return std::nullopt;
}

Task<std::optional<std::uint32_t>> MockRecordingController::keyDisplayId() {
    co_return std::nullopt;
}

void MockRecordingController::updateAnnotationStrokes(const std::vector<AnnotationStroke>&) {}

Task<bool> MockRecordingController::reconnectAudio() {
    // Unlike the other yes-or-no tasks here, this one reports failure.
    co_return false;
}

} // namespace qv
