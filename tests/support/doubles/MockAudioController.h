#pragma once

#include "platform/async/SerialExecutor.h"
#include "widget/capture/AudioState.h"

#include <memory>
#include <optional>
#include <utility>

namespace qv {

/// A microphone controller that touches no device: it keeps what it is given and reports that nothing runs.
/// An actor like the real controller; nothing in the program creates one, tests build their doubles on it.
class MockAudioController : public AudioControllerProtocol {
public:
    MockAudioController();
    explicit MockAudioController(Executor& underlying);

    AudioState& state() override { return state_; }
    const std::shared_ptr<AudioLevelsProvider>& audioLevelsProvider() const override {
        return audioLevelsProvider_;
    }
    Task<Device> selectedDevice() override;
    Task<std::shared_ptr<CaptureAudioDataOutput>> audioDataOutput() override;
    Task<std::shared_ptr<CaptureSession>> captureSession() override;
    Task<std::shared_ptr<AudioLevelProvider>> powerMeter() override;
    Task<bool> isRunning() override;
    Task<std::optional<MicrophoneSpec>> microphoneSpec() override;
    Task<void> setUp() override;
    Task<void> activateMicrophone() override;
    Task<void> stopAudio() override;
    Task<void> selectDevice(Device device, bool savePreference) override;
    Task<void> setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput> output) override;
    Task<std::optional<std::pair<double, int>>> microphoneCapabilities() override;
    Task<void> cancelSubscriptions() override;

private:
    SerialExecutor executor_;
    AudioState state_;
    std::shared_ptr<AudioLevelsProvider> audioLevelsProvider_;
    Device selectedDevice_ = Device::none;
    std::shared_ptr<CaptureAudioDataOutput> audioDataOutput_;
    std::shared_ptr<CaptureSession> captureSession_;
    std::shared_ptr<AudioLevelProvider> powerMeter_;
    std::optional<MicrophoneSpec> microphoneSpec_;
};

} // namespace qv
