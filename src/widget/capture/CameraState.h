#pragma once

#include "core/model/DeviceSpec.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"
#include "widget/capture/DeviceError.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class CaptureSession;
class CaptureVideoDataOutput;

struct CameraNoun {
    static constexpr const char* text = "Camera";
    /// Access is denied when no camera device file may be opened.
    static constexpr const char* grant =
        "Please make sure your account may open the camera's device (usually the video group).";
    /// The text of a setupFailed error.
    static constexpr const char* setupFailedMessage =
        "Camera setup failed, check it's plugged in and available";
};
/// The camera failures the user is told about. The controller never raises deviceUnavailable.
using CameraError = DeviceError<CameraNoun>;

/// What the user interface follows of the camera. Writes of an equal value notify nobody (`selectedDevice`
/// compares ids); `cameraSpec` notifies on every write. `disconnectedDeviceName` and
/// `disconnectedDeviceWasCapturing` are a one-shot report the view model resets once read.
class CameraState {
public:
    Observable<bool> isRunning{false};
    Observable<Device> selectedDevice{Device::none};
    Observable<bool> cameraGranted{false};
    Observable<std::optional<CameraSpec>> cameraSpec;
    Observable<bool> isConfiguring{false};
    Observable<std::optional<CameraError>> error;
    Observable<std::optional<std::string>> disconnectedDeviceName;
    Observable<bool> disconnectedDeviceWasCapturing{false};
};

/// The camera controller as the view model and the recording controller see it. Every asynchronous member
/// runs on the controller's own strand; `state()` may be read anywhere.
class CameraControllerProtocol {
public:
    virtual ~CameraControllerProtocol() = default;

    virtual CameraState& state() = 0;
    virtual Task<std::shared_ptr<CaptureVideoDataOutput>> cameraOutput() = 0;
    virtual Task<std::shared_ptr<CaptureSession>> captureSession() = 0;
    virtual Task<bool> isRunning() = 0;
    virtual Task<std::optional<std::int32_t>> cameraWidth() = 0;
    virtual Task<std::optional<std::int32_t>> cameraHeight() = 0;
    virtual Task<std::optional<double>> maxFrameRate() = 0;
    virtual Task<std::optional<CameraSpec>> cameraSpec() = 0;
    virtual Task<std::vector<std::string>> activeCameraEffects() = 0;
    virtual Task<void> setUp() = 0;
    virtual Task<void> activateCamera() = 0;
    virtual Task<void> stopCamera() = 0;
    virtual Task<void> setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> output) = 0;
    virtual Task<void> selectDevice(Device device, bool savePreference) = 0;
    virtual Task<void> cancelSubscriptions() = 0;
    virtual Task<void> updateResolution() = 0;
    virtual Task<void> updateResolutionWithoutLimit() = 0;
    virtual Task<void> reapplyDJIWorkaround() = 0;
};

} // namespace qv
