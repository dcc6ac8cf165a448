#pragma once

#include "core/model/DeviceSpec.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"
#include "widget/capture/DeviceError.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qv {

class AudioLevelProvider;
class AudioLevelsProvider;
class CaptureAudioDataOutput;
class CaptureSession;

struct MicrophoneNoun {
    static constexpr const char* text = "Microphone";
    /// Access is denied when the sound server cannot be reached.
    static constexpr const char* grant = "Please check that the sound server is running.";
    /// The text of a setupFailed error.
    static constexpr const char* setupFailedMessage =
        "Microphone setup failed, check it's plugged in and available";
};
/// The microphone failures the user is told about.
using AudioError = DeviceError<MicrophoneNoun>;

/// What the user interface follows of the microphone. Written by the controller; the view model clears
/// `error` and `disconnectedDeviceName` once it has handled them. Writes of an equal value notify nobody
/// (`selectedDevice` compares ids); `microphoneSpec` notifies on every write.
class AudioState {
public:
    Observable<bool> isRunning{false};
    Observable<Device> selectedDevice{Device::none};
    Observable<bool> microphoneGranted{false};
    Observable<std::optional<MicrophoneSpec>> microphoneSpec;
    Observable<std::optional<AudioError>> error;
    Observable<std::optional<std::string>> disconnectedDeviceName;
};

/// The microphone controller as the view model and the recording controller see it. Every asynchronous
/// member runs on the controller's own strand; `state()` and `audioLevelsProvider()` may be read anywhere.
class AudioControllerProtocol {
public:
    virtual ~AudioControllerProtocol() = default;

    virtual AudioState& state() = 0;
    virtual const std::shared_ptr<AudioLevelsProvider>& audioLevelsProvider() const = 0;
    virtual Task<Device> selectedDevice() = 0;
    virtual Task<std::shared_ptr<CaptureAudioDataOutput>> audioDataOutput() = 0;
    virtual Task<std::shared_ptr<CaptureSession>> captureSession() = 0;
    virtual Task<std::shared_ptr<AudioLevelProvider>> powerMeter() = 0;
    virtual Task<bool> isRunning() = 0;
    virtual Task<std::optional<MicrophoneSpec>> microphoneSpec() = 0;
    virtual Task<void> setUp() = 0;
    virtual Task<void> activateMicrophone() = 0;
    virtual Task<void> stopAudio() = 0;
    virtual Task<void> selectDevice(Device device, bool savePreference) = 0;
    virtual Task<void> setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput> output) = 0;
    /// The attached device's native sample rate and channel count.
    virtual Task<std::optional<std::pair<double, int>>> microphoneCapabilities() = 0;
    virtual Task<void> cancelSubscriptions() = 0;
};

} // namespace qv
