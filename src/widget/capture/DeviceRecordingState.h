#pragma once

#include "core/model/DeviceSpec.h"

#include <memory>
#include <vector>

namespace qv {

class CaptureSession;

/// What the device controllers write of the widget's recording state. Every member is called on the main
/// executor only; the widget's state implements it.
class DeviceRecordingState {
public:
    virtual ~DeviceRecordingState() = default;

    virtual void setMicrophoneDevices(std::vector<Device> devices) = 0;
    virtual void setSelectedMicrophoneDevice(Device device) = 0;
    virtual void setMicrophoneGranted(bool granted) = 0;
    virtual void setMicrophoneSession(std::shared_ptr<CaptureSession> session) = 0;

    virtual void setCameraDevices(std::vector<Device> devices) = 0;
    virtual void setSelectedCameraDevice(Device device) = 0;
    virtual void setCameraGranted(bool granted) = 0;
    virtual void setCameraSession(std::shared_ptr<CaptureSession> session) = 0;
};

} // namespace qv
