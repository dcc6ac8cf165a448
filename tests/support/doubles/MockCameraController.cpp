/*
 * Keeps the camera output and device it is given, and completes the setup, activation and
 * resolution calls without effect. Reads and writes of its fields go through executor_, which puts
 * them in sequence on the underlying executor, while fixed answers return directly. No method
 * links one field to another: selecting a device, for example, leaves the size, frame rate and
 * spec empty.
 */
#include "support/doubles/MockCameraController.h"

#include "platform/async/OnExecutor.h"
#include "platform/async/ThreadPool.h"

namespace qv {

MockCameraController::MockCameraController() : MockCameraController(ThreadPool::shared()) {}

MockCameraController::MockCameraController(Executor& underlying)
    : executor_(underlying, "MockCameraController") {}

Task<std::shared_ptr<CaptureVideoDataOutput>> MockCameraController::cameraOutput() {
    // Null until setCameraOutput() has stored an output.
    return readOn(executor_, cameraOutput_);
}

Task<std::shared_ptr<CaptureSession>> MockCameraController::captureSession() {
    return readOn(executor_, captureSession_);
}

Task<bool> MockCameraController::isRunning() {
    co_return false;
}

Task<std::optional<std::int32_t>> MockCameraController::cameraWidth() {
    // Width, height, frame rate and spec have no setter here, so they read as nullopt; a double
    // that needs values overrides these methods.
    return readOn(executor_, cameraWidth_);
}

Task<std::optional<std::int32_t>> MockCameraController::cameraHeight() {
    return readOn(executor_, cameraHeight_);
}

Task<std::optional<double>> MockCameraController::maxFrameRate() {
    return readOn(executor_, maxFrameRate_);
}

Task<std::optional<CameraSpec>> MockCameraController::cameraSpec() {
    return readOn(executor_, cameraSpec_);
}

Task<std::vector<std::string>> MockCameraController::activeCameraEffects() {
    // An empty list, whichever device is selected.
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
    return writeOn(executor_, cameraOutput_, std::move(output));
}

Task<void> MockCameraController::selectDevice(Device device, bool /*savePreference*/) {
    // Only the device is stored; the preference flag is dropped, and activateCamera() is not
    // needed first.
    return writeOn(executor_, selectedDevice_, std::move(device));
}

Task<void> MockCameraController::cancelSubscriptions() {
    co_return;
}

Task<void> MockCameraController::updateResolution() {
    // Recomputes nothing, so cameraWidth() and cameraHeight() answer the same before and after.
    co_return;
}

Task<void> MockCameraController::updateResolutionWithoutLimit() {
    co_return;
}

Task<void> MockCameraController::reapplyDJIWorkaround() {
    co_return;
}

} // namespace qv
