#pragma once

#include "core/model/DeviceSpec.h"
#include "platform/base/Geometry.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"
#include "widget/capture/DeviceRecordingState.h"
#include "widget/session/RecordingControllerSeams.h"
#include "widget/targets/ScreenController.h"

#include <memory>
#include <string>
#include <vector>

namespace qv {

class CaptureSession;

/// What the widget is doing right now, the one observable session state of the process: the take's session
/// state, whether its pipeline is live and which sources it still waits for, the duration-limit flag, the
/// camera and microphone lists with the chosen devices and their sessions, and the device permissions. The
/// composition root makes one and hands it to the device controllers, the screen controller, the recording
/// controller and the view model; each writes its own fields.
///
/// Main executor only. A tracked field notifies its observers only when written with a value that differs:
/// devices and device lists compare by id (a renamed device is stored silently), sessions by identity, the
/// rest by value. Writers of the device fields use assign(), which keeps a new name of an equal device.
/// `sessionState` is written only through setSessionState and updateElapsed; `screenSize` is not tracked.
class RecordingState final : public SessionRecordingState,
                             public DeviceRecordingState,
                             public ScreenRecordingState {
public:
    RecordingState() = default;
    RecordingState(const RecordingState&) = delete;
    RecordingState& operator=(const RecordingState&) = delete;

    Observable<bool> recordingLimitReached{false};
    Observable<bool> isPipelineActive{false};
    /// Display names of the sources whose first frame the starting take still waits for.
    Observable<std::vector<std::string>> startupWaitingOn;
    Observable<std::vector<Device>> cameraDevices;
    Observable<Device> selectedCameraDevice{Device::none};
    Observable<std::shared_ptr<CaptureSession>> captureCameraSession;
    Observable<std::vector<Device>> microphoneDevices;
    Observable<Device> selectedMicrophoneDevice{Device::none};
    Observable<std::shared_ptr<CaptureSession>> captureMicrophoneSession;
    Observable<bool> cameraGranted{true};
    Observable<bool> microphoneGranted{true};

    SessionState sessionState() const override { return sessionState_.get(); }
    [[nodiscard]] ObserverToken observeSessionState(Observable<SessionState>::Observer observer) {
        return sessionState_.observe(std::move(observer));
    }
    /// idle and preparing also clear isPipelineActive and startupWaitingOn.
    void setSessionState(SessionState state) override;
    /// recording with the whole seconds (floor) from any state; nothing when that second is shown already.
    void updateElapsed(double seconds) override;
    void setCameraSession(std::shared_ptr<CaptureSession> session) override;
    void setMicrophoneSession(std::shared_ptr<CaptureSession> session) override;

    void setRecordingLimitReached(bool reached) override { recordingLimitReached.set(reached); }
    void setStartupWaitingOn(std::vector<std::string> sources) override {
        startupWaitingOn.set(std::move(sources));
    }
    void setPipelineActive(bool active) override { isPipelineActive.set(active); }
    Size screenSize() const override { return screenSize_; }
    void setScreenSize(Size size) override { screenSize_ = size; }

    void setMicrophoneDevices(std::vector<Device> devices) override {
        microphoneDevices.assign(std::move(devices));
    }
    void setSelectedMicrophoneDevice(Device device) override {
        selectedMicrophoneDevice.assign(std::move(device));
    }
    void setMicrophoneGranted(bool granted) override { microphoneGranted.set(granted); }
    void setCameraDevices(std::vector<Device> devices) override { cameraDevices.assign(std::move(devices)); }
    void setSelectedCameraDevice(Device device) override { selectedCameraDevice.assign(std::move(device)); }
    void setCameraGranted(bool granted) override { cameraGranted.set(granted); }

private:
    Observable<SessionState> sessionState_;
    Size screenSize_;
};

} // namespace qv
