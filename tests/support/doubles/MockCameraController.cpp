#include "support/doubles/MockCameraController.h"

#include "platform/async/Hop.h"
#include "platform/async/ThreadPool.h"

namespace qv {

MockCameraController::MockCameraController() : MockCameraController(ThreadPool::shared()) {}

MockCameraController::MockCameraController(Executor& underlying)
    : executor_(underlying, "MockCameraController") {}

Task<std::shared_ptr<CaptureVideoDataOutput>> MockCameraController::cameraOutput() {
    co_await hop(executor_);
    co_return cameraOutput_;
}

Task<std::shared_ptr<CaptureSession>> MockCameraController::captureSession() {
    co_await hop(executor_);
    co_return captureSession_;
}

Task<bool> MockCameraController::isRunning() {
    co_return false;
}

Task<std::optional<std::int32_t>> MockCameraController::cameraWidth() {
    co_await hop(executor_);
    co_return cameraWidth_;
}

Task<std::optional<std::int32_t>> MockCameraController::cameraHeight() {
    co_await hop(executor_);
    co_return cameraHeight_;
}

Task<std::optional<double>> MockCameraController::maxFrameRate() {
    co_await hop(executor_);
    co_return maxFrameRate_;
}

Task<std::optional<CameraSpec>> MockCameraController::cameraSpec() {
    co_await hop(executor_);
    co_return cameraSpec_;
}

Task<std::vector<std::string>> MockCameraController::activeCameraEffects() {
    co_return std::vector<std::string>{};
}

Task<void> MockCameraController::setUp() {
    co_return;
}

Task<void> MockCameraController::activateCamera() {
    co_return;
}

Task<void> MockCameraController::stopCamera() {
    co_return;
}

Task<void> MockCameraController::setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> output) {
    co_await hop(executor_);
    cameraOutput_ = std::move(output);
}

Task<void> MockCameraController::selectDevice(Device device, bool /*savePreference*/) {
    co_await hop(executor_);
    selectedDevice_ = std::move(device);
}

Task<void> MockCameraController::cancelSubscriptions() {
    co_return;
}

Task<void> MockCameraController::updateResolution() {
    co_return;
}

Task<void> MockCameraController::updateResolutionWithoutLimit() {
    co_return;
}

Task<void> MockCameraController::reapplyDJIWorkaround() {
    co_return;
}

} // namespace qv
