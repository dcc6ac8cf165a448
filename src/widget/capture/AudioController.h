#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/async/Clock.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/CaptureSession.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/DeviceActor.h"
#include "widget/capture/DeviceRecordingState.h"
#include "widget/capture/DeviceSelection.h"

#include <functional>
#include <memory>
#include <vector>

namespace qv {

/// Where the microphone controller finds the platform.
struct AudioControllerEnvironment {
    CaptureDeviceProvider& microphones;
    Executor& underlying;   // runs the controller's strand and its level task
    Executor& mainExecutor; // the recording state and the level model live there
    Clock& clock;
    UserDefaults& defaults;
    NotificationCenter& sessionCenter;   // where capture sessions post their notices
    NotificationCenter& workspaceCenter; // sleep and wake
};

/// The one owner of the microphone: discovers the inputs, keeps the list and the user's choice, asks for
/// permission, runs the capture session (whether or not a take records, so the level display stays alive),
/// switches it, stops it within a bound, and recovers it up to three times before giving the microphone up.
/// An actor: every operation runs on its own strand and may interleave with others at each await. The
/// configuration guard keeps starts, switches and stops apart; a start, switch or stop waits for it.
class AudioController final : public AudioControllerProtocol, public DeviceActor<AudioController> {
public:
    static constexpr const char* kPreferredMicrophoneKey = "preferredMicrophoneID";
    static constexpr Clock::Duration audioLevelRefreshRate = std::chrono::milliseconds(100);

    static std::shared_ptr<AudioController> make(AudioControllerEnvironment environment,
                                                 std::shared_ptr<DeviceRecordingState> recordingState,
                                                 std::shared_ptr<AudioLevelsProvider> audioLevelsProvider);
    ~AudioController() override;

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

    Task<void> refreshDevices();
    Task<void> configureInput(std::string deviceID);
    Task<void> attemptSessionRecovery(std::string reason);

    /// The observer methods of the session and workspace notices; callable from any thread.
    void sessionDidStopRunning(const Notification& notification);
    void sessionInterruptionEnded(const Notification& notification);
    void sessionRuntimeError(const Notification& notification);
    void systemWillSleep(const Notification& notification);
    void systemDidWake(const Notification& notification);

private:
    friend class DeviceActor<AudioController>;

    AudioController(AudioControllerEnvironment environment,
                    std::shared_ptr<DeviceRecordingState> recordingState,
                    std::shared_ptr<AudioLevelsProvider> audioLevelsProvider);

    Task<void> updateMicrophonePermission(bool granted);
    Task<void> selectionLeftList(Device selected);
    void handleRuntimeError(const Notification& notification);
    void setIsRunning(bool running);
    void setMicrophoneSpec(std::optional<MicrophoneSpec> spec);
    std::shared_ptr<CaptureDevice> discoverDevice(const std::string& uniqueID) const;
    void startLevelTask();
    void registerObservers(const std::shared_ptr<CaptureSession>& session);
    void failSetup(const std::string& description);

    AudioControllerEnvironment env_;
    AudioState state_;
    SerialQueue sessionQueue_{"build.tarsel.audiosession"};
    bool isIntentionallyStopping_ = false;
    bool isRecoveringSession_ = false;
    int sessionRecoveryCount_ = 0;
    QuorviaLogger logger_{"AudioController"};
    bool microphoneGranted_ = false;
    std::shared_ptr<CaptureDeviceInput> audioInput_;
    TaskHandle<void> timer_;
    std::shared_ptr<PowerMeterOptimized> powerMeter_ = std::make_shared<PowerMeterOptimized>();
    std::shared_ptr<AudioLevelsProvider> audioLevelsProvider_;
    bool isRunning_ = false;
    std::shared_ptr<CaptureAudioDataOutput> audioDataOutput_;
    std::shared_ptr<CaptureSession> captureSession_;
    std::optional<MicrophoneSpec> microphoneSpec_;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
