#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<void> RecordingController::ensureCameraOutput() {
    co_return;
}

Task<void> RecordingController::setUpMonitoring() {
    co_return;
}

Task<void> RecordingController::handleSystemSleep() {
    auto self = shared_from_this();
    if (!co_await stopRecording(false, nullptr)) {
        co_await ensureStopped();
    }
}

Task<void> RecordingController::handleCaptureEngineError(std::exception_ptr error,
                                                         bool screenPermissionLost) {
    RecordingFailure failure;
    failure.error = error;
    failure.type = FailType::screen;
    failure.screenPermissionLost = screenPermissionLost;
    co_await handleFailure(std::move(failure));
}

Task<void> RecordingController::processMicMetering(SampleBuffer) {
    co_return;
}

Task<void> RecordingController::projectStateDidSetTimestamp() {
    co_return;
}

} // namespace qv
