#include "widget/session/RecordingController.h"

#include "core/model/ProjectState.h"
#include "core/upload/ProjectService.h"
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
    auto self = shared_from_this();
    co_await hop(executor_);
    // One creation request per take, once every expected stream has its first segment.
    if (recordingCreationRequested_ || !deps_.projectService ||
        !expectations_.isSatisfied(projectState_->makeProjectJson())) {
        co_return;
    }
    recordingCreationRequested_ = true;
    co_await deps_.projectService->createRecording(projectState_);
}

} // namespace qv
