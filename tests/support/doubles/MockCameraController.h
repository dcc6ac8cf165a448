#pragma once

#include "platform/async/SerialExecutor.h"
#include "widget/capture/CameraState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

/// A camera controller that touches no device: it keeps what it is given and reports that nothing runs.
/// An actor like the real controller; nothing in the program creates one, tests build their doubles on it.
class MockCameraController : public CameraControllerProtocol {
public:
    MockCameraController();
    explicit MockCameraController(Executor& underlying);

    CameraState& state() override { return state_; }
    Task<std::shared_ptr<CaptureVideoDataOutput>> cameraOutput() override;
    Task<std::shared_ptr<CaptureSession>> captureSession() override;
    Task<bool> isRunning() override;
    Task<std::optional<std::int32_t>> cameraWidth() override;
    Task<std::optional<std::int32_t>> cameraHeight() override;
    Task<std::optional<double>> maxFrameRate() override;
    Task<std::optional<CameraSpec>> cameraSpec() override;
    Task<std::vector<std::string>> activeCameraEffects() override;
    Task<void> setUp() override;
    Task<void> activateCamera() override;
    Task<void> stopCamera() override;
    Task<void> setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> output) override;
    Task<void> selectDevice(Device device, bool savePreference) override;
    Task<void> cancelSubscriptions() override;
    Task<void> updateResolution() override;
    Task<void> updateResolutionWithoutLimit() override;
    Task<void> reapplyDJIWorkaround() override;

private:
    SerialExecutor executor_;
    CameraState state_;
    Device selectedDevice_ = Device::none;
    std::shared_ptr<CaptureVideoDataOutput> cameraOutput_;
    std::shared_ptr<CaptureSession> captureSession_;
    std::optional<std::int32_t> cameraWidth_;
    std::optional<std::int32_t> cameraHeight_;
    std::optional<double> maxFrameRate_;
    std::optional<CameraSpec> cameraSpec_;
};

} // namespace qv
