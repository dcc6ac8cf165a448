/*
 * Runs the microphone's capture session from the controller's strand: a selection or a granted
 * permission opens a session, a later selection swaps its input, and deselection, disconnection or
 * sleep stops it. Blocking session calls go to sessionQueue_, so other operations can interleave
 * on the strand while they run. For that reason guard_ is held across a start, switch or stop, and
 * captureSession_ is read again after waiting for it. Session notices enter the strand and, unless
 * a stop or a configuration in progress accounts for them, lead to attemptSessionRecovery, which
 * stops the session and activates a fresh one.
 */
#include "widget/capture/AudioController.h"

#include "platform/async/AsyncStream.h"
#include "platform/async/OnExecutor.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Sleep.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "widget/capture/DeviceSession.h"

namespace qv {

namespace {

constexpr int kMaxRecoveries = 2; // attempts #1 to #3 are made; the next trigger gives up
constexpr const char* kSetupFailedMessage = MicrophoneNoun::setupFailedMessage;

// For example, an error of domain AudioControllerErrorDomain with code -1 prints as Error
// Domain=AudioControllerErrorDomain Code=-1 "Can't add audio input."
std::string printed(const Error& error) {
    return "Error Domain=" + error.domain() + " Code=" + std::to_string(error.code()) + " \"" +
           error.description() + "\"";
}

} // namespace

// The constructor is private, which rules out std::make_shared here. The controller must be owned
// by a shared_ptr because startLevelTask relies on weak_from_this.
std::shared_ptr<AudioController>
AudioController::make(AudioControllerEnvironment environment,
                      std::shared_ptr<DeviceRecordingState> recordingState,
                      std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) {
    return std::shared_ptr<AudioController>(
        new AudioController(environment, std::move(recordingState), std::move(audioLevelsProvider)));
}

// The environment is a bundle of references, so copying it into env_ copies no service: the
// executors, clock, defaults and notification centers must outlive the controller.
AudioController::AudioController(AudioControllerEnvironment environment,
                                 std::shared_ptr<DeviceRecordingState> recordingState,
                                 std::shared_ptr<AudioLevelsProvider> audioLevelsProvider)
    : DeviceActor(environment.underlying, environment.mainExecutor, "AudioController",
                  DeviceSource{environment.microphones, environment.defaults, kPreferredMicrophoneKey,
                               &DeviceRecordingState::setMicrophoneDevices,
                               &DeviceRecordingState::setSelectedMicrophoneDevice},
                  std::move(recordingState)),
      env_(environment), audioLevelsProvider_(std::move(audioLevelsProvider)) {}

AudioController::~AudioController() {
    // The session is left as it is: whoever holds it decides.
    cancellables_.clear();
    observers_.clear();
    timer_.cancel();
}

Task<Device> AudioController::selectedDevice() {
    return readOn(executor_, selectedDevice_);
}

Task<std::shared_ptr<CaptureAudioDataOutput>> AudioController::audioDataOutput() {
    return readOn(executor_, audioDataOutput_);
}

Task<std::shared_ptr<CaptureSession>> AudioController::captureSession() {
    return readOn(executor_, captureSession_);
}

// The field has the concrete meter type; co_return converts the pointer to the interface the
// protocol promises.
Task<std::shared_ptr<AudioLevelProvider>> AudioController::powerMeter() {
    co_await hop(executor_);
    co_return powerMeter_;
}

Task<bool> AudioController::isRunning() {
    return readOn(executor_, isRunning_);
}

Task<std::optional<MicrophoneSpec>> AudioController::microphoneSpec() {
    return readOn(executor_, microphoneSpec_);
}

// Only stores the output; nothing here attaches it to the session. stopAudio clears it, so it has
// to be set again after a restart.
Task<void> AudioController::setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput> output) {
    return writeOn(executor_, audioDataOutput_, std::move(output));
}

// Strand only. The field answers isRunning() and steers selectDevice, while state_ carries the
// same value to its observers; changing the field directly would let the two drift apart.
void AudioController::setIsRunning(bool running) {
    onStrand_.check();
    isRunning_ = running;
    logger_.log(std::string("[AudioController] Microphone isRunning ") + boolText(running));
    state_.isRunning.set(running);
}

void AudioController::setMicrophoneSpec(std::optional<MicrophoneSpec> spec) {
    onStrand_.check();
    microphoneSpec_ = spec;
    state_.microphoneSpec.setAlways(std::move(spec));
}

// Devices and selection

std::shared_ptr<CaptureDevice> AudioController::discoverDevice(const std::string& uniqueID) const {
    return findDevice(env_.microphones.devices(), uniqueID);
}

// A repeated call while discovery runs does not start it twice; it only brings the list up to
// date.
Task<void> AudioController::setUp() {
    co_await hop(executor_);
    if (discovering_) {
        co_await refreshDevices();
        co_return;
    }
    startDiscovery();
}

Task<void> AudioController::refreshDevices() {
    co_await hop(executor_);
    std::vector<Device> list = selectableDevices(env_.microphones.devices());
    // Lists are compared by device id, so a refresh that finds the same devices causes no update.
    if (sameDevices(list, devices_, DeviceIdentity::id)) {
        co_return;
    }
    co_await updateDevices(std::move(list));
}

// The name and the error are set before the first await, so they are visible while the session is
// still stopping. The selection falls back to none only after the stop.
Task<void> AudioController::selectionLeftList(Device selected) {
    const std::string name = selected.name;
    logger_.error("[AudioController] Selected device was disconnected: " + name);
    state_.disconnectedDeviceName.set(name);
    state_.error.set(AudioError::deviceDisconnected(name));
    co_await stopAudio();
    co_await adoptSelection(Device::none);
}

Task<void> AudioController::selectDevice(Device device, bool savePreference) {
    co_await hop(executor_);
    if (selectedDevice_.id == device.id) {
        logger_.log("[AudioController] Audio already selected " + device.id);
        co_return;
    }
    // Set before any await, because activateMicrophone looks up selectedDevice_ to decide which
    // device to open.
    selectedDevice_ = device;
    state_.selectedDevice.set(device);
    // A new selection gets a full set of recovery attempts. A successful recovery does not reset
    // the count, so attempts add up for as long as the same device stays selected.
    sessionRecoveryCount_ = 0;
    if (savePreference) {
        env_.defaults.set(kPreferredMicrophoneKey, device.id);
    }
    // A grant already activates the microphone inside updateMicrophonePermission. The code below
    // then finds isRunning_ true and goes through configureInput for the same device.
    if (!microphoneGranted_) {
        const bool granted = co_await fetchAccess();
        co_await updateMicrophonePermission(granted);
    }
    logger_.log("[AudioController] Audio selected " + device.id);
    co_await publish(&DeviceRecordingState::setSelectedMicrophoneDevice, device);

    if (device.id != Device::none.id) {
        if (isRunning_) {
            co_await configureInput(device.id);
        } else if (!microphoneGranted_) {
            state_.error.set(AudioError::permissionDenied());
        } else {
            co_await activateMicrophone();
        }
    } else {
        // Published ahead of the stop so that the recording state lets go of the session first.
        // stopAudio publishes null only once the session has stopped, and nothing at all when
        // there was no session.
        co_await publish(&DeviceRecordingState::setMicrophoneSession, nullptr);
        co_await stopAudio();
    }
}

// A refusal is only recorded and leaves a running session alone. A repeated grant does not open a
// second session, since activateMicrophone returns when one exists.
Task<void> AudioController::updateMicrophonePermission(bool granted) {
    co_await hop(executor_);
    microphoneGranted_ = granted;
    state_.microphoneGranted.set(granted);
    co_await publish(&DeviceRecordingState::setMicrophoneGranted, granted);
    logger_.log(std::string("[AudioController] Microphone granted ") + boolText(granted));
    if (granted) {
        co_await activateMicrophone();
    }
}

// Reads the opened input, not the selection, so the result is empty until an activation has
// created one. A mono device at 48 kHz gives {48000.0, 1}.
Task<std::optional<std::pair<double, int>>> AudioController::microphoneCapabilities() {
    co_await hop(executor_);
    if (!audioInput_ || !audioInput_->device()) {
        logger_.warning("[AudioController] No audio input or device available for capabilities query");
        co_return std::nullopt;
    }
    const auto& device = audioInput_->device();
    const CaptureDeviceFormat format = device->activeFormat();
    if (format.mediaType != MediaType::audio || format.sampleRate <= 0 || format.channelCount == 0) {
        logger_.warning("[AudioController] Unable to read audio format description from device '" +
                        device->localizedName() + "'");
        co_return std::nullopt;
    }
    co_return std::make_pair(format.sampleRate, static_cast<int>(format.channelCount));
}

// Ends device discovery only; an open session, its observers and the level task carry on until
// stopAudio.
Task<void> AudioController::cancelSubscriptions() {
    co_await hop(executor_);
    stopDiscovery();
}

// Session

void AudioController::failSetup(const std::string& description) {
    onStrand_.check();
    logger_.error("[AudioController] Microphone setup failed: " + description);
    // The caller must hold the guard and must not release it again: activateMicrophone returns
    // right after calling this.
    guard_.release();
    state_.error.set(AudioError::setupFailed(kSetupFailedMessage));
}

Task<void> AudioController::activateMicrophone() {
    co_await hop(executor_);
    if (captureSession_) {
        co_return;
    }
    co_await guard_.untilFree();
    // An activation we waited for may have opened the session meanwhile: a second one beside it would take
    // the microphone from an output already attached to the first.
    if (captureSession_) {
        co_return;
    }
    // No await separates the check above from this take, so no other operation on the strand can
    // claim the guard or open a session in between.
    guard_.takeNow();

    const std::shared_ptr<CaptureDevice> defaultDevice = env_.microphones.defaultDevice();
    // With no default microphone the activation ends quietly: it logs, but sets no error in the
    // state.
    if (!defaultDevice) {
        logger_.log("[AudioController] No mic device found");
        guard_.release();
        co_return;
    }
    std::shared_ptr<CaptureSession> session;
    try {
        NotificationCenter* center = &env_.sessionCenter;
        auto create = [center] {
            return CaptureSession::create(*center);
        };
        session = co_await runBlocking(sessionQueue_, std::move(create));
    } catch (const std::exception& error) {
        failSetup(error.what());
        co_return;
    }
    // Stored before the input is added, so another activation arriving during the awaits below
    // returns at its first check, and a stop finds a session and waits for the guard.
    captureSession_ = session;
    setIsRunning(true);
    co_await publish(&DeviceRecordingState::setMicrophoneSession, session);

    // A selection that is none or no longer present falls back to the default device.
    // selectedDevice_ stays unchanged; microphoneSpec_ tells which device was really opened.
    std::shared_ptr<CaptureDevice> device = discoverDevice(selectedDevice_.id);
    if (!device) {
        device = defaultDevice;
    }
    try {
        auto input = CaptureDeviceInput::create(device);
        audioInput_ = input;
        // The session starts only after its configuration is committed, as AVFoundation requires.
        // The lambda holds shared pointers, so session and input live until the queue has run it.
        auto start = [session, input] {
            session->beginConfiguration();
            addInputAndCommit(*session, input, Error("AudioError", -1));
            session->startRunning();
        };
        co_await runBlocking(sessionQueue_, std::move(start));
    } catch (const std::exception& error) {
        failSetup(error.what());
        co_return;
    }
    // Set only once the start has returned without throwing, which is why attemptSessionRecovery
    // uses it as its test of success.
    setMicrophoneSpec(MicrophoneSpec{device->uniqueID(), device->localizedName()});
    startLevelTask();
    registerObservers(session);
    guard_.release();
}

void AudioController::startLevelTask() {
    onStrand_.check();
    std::weak_ptr<AudioController> weak = weak_from_this();
    Executor* main = &env_.mainExecutor;
    Clock* clock = &env_.clock;
    // The meter tells when its level changes: the task publishes then, at most once per refresh interval, and
    // ticks on its own only while the level model waits for a sound or a silence to last.
    AsyncStream<bool> changes(StreamBuffering::newest(1));
    powerMeter_->setChangeHandler([changes] { changes.yield(true); });
    // The task holds the controller weakly and drops its strong pointer before each wait, so a
    // quiet microphone does not keep the controller alive. It runs on the main executor, where the
    // level model lives.
    timer_ = spawn(env_.underlying, [weak, main, clock, changes]() -> Task<void> {
        co_await hop(*main);
        std::optional<AudioLevels> published;
        Clock::ContinuousTime publishedAt{};
        while (!isCancelled()) {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            // Read afresh after each wait, so what is published is the latest level and not the
            // one that caused the wake-up.
            const AudioLevels levels = self->powerMeter_->level();
            std::shared_ptr<AudioLevelsProvider> provider = self->audioLevelsProvider_;
            self.reset();
            if (levels != published || provider->awaitsSpan()) {
                provider->update(levels.level, levels.peakLevel);
                published = levels;
                publishedAt = clock->continuousNow();
            }
            if (!provider->awaitsSpan()) {
                try {
                    if (!co_await changes.next()) {
                        co_return;
                    }
                } catch (const CancellationError&) {
                    co_return;
                }
            }
            // With a publish at 0 ms, a change at 30 ms waits another 70 ms and is published at
            // 100 ms; a change at 250 ms is already past due and goes out at once. The first pass
            // always publishes, so publishedAt is set before it is used here.
            const auto due = publishedAt + audioLevelRefreshRate;
            if (const auto now = clock->continuousNow(); now < due) {
                co_await pause(*clock, due - now);
            }
        }
    });
}

void AudioController::registerObservers(const std::shared_ptr<CaptureSession>& session) {
    onStrand_.check();
    // Limits the three session notices to this session, so those of an earlier one are not taken
    // for it. The workspace notices have no such filter.
    const void* object = session.get();
    NotificationCenter& sessions = env_.sessionCenter;
    NotificationCenter& workspace = env_.workspaceCenter;
    observers_.push_back(observe(sessions, kCaptureSessionDidStopRunningNotification,
                                 &AudioController::sessionDidStopRunning, object));
    observers_.push_back(observe(sessions, kCaptureSessionInterruptionEndedNotification,
                                 &AudioController::sessionInterruptionEnded, object));
    observers_.push_back(observe(sessions, kCaptureSessionRuntimeErrorNotification,
                                 &AudioController::sessionRuntimeError, object));
    observers_.push_back(
        observe(workspace, kWorkspaceWillSleepNotification, &AudioController::systemWillSleep));
    observers_.push_back(observe(workspace, kWorkspaceDidWakeNotification, &AudioController::systemDidWake));
}

Task<void> AudioController::configureInput(std::string deviceID) {
    co_await hop(executor_);
    if (!captureSession_) {
        // Activation opens selectedDevice_, not deviceID, so callers must have stored the
        // selection first.
        co_await activateMicrophone();
        co_return;
    }
    co_await guard_.take();
    // Looked up after the wait, as the device may have gone meanwhile. If it has, the current
    // input stays and no error is set.
    const std::shared_ptr<CaptureDevice> device = discoverDevice(deviceID);
    if (!device) {
        guard_.release();
        co_return;
    }
    // Re-read after the wait: a stop may have dropped the session meanwhile.
    const std::shared_ptr<CaptureSession> session = captureSession_;
    try {
        if (!session) {
            throw Error("AudioControllerErrorDomain", -1, "Can't add audio input.");
        }
        auto input = CaptureDeviceInput::create(device);
        // Removing the old input and adding the new one share one configuration, so the running
        // session takes the change as a whole and needs no restart.
        auto swapInput = [session, input] {
            session->beginConfiguration();
            removeDeviceInputs(*session, MediaType::audio);
            addInputAndCommit(*session, input,
                              Error("AudioControllerErrorDomain", -1, "Can't add audio input."));
        };
        co_await runBlocking(sessionQueue_, std::move(swapInput));
        // Assigned only after the swap succeeded, so a failed switch does not make
        // microphoneCapabilities describe the new device.
        audioInput_ = input;
    } catch (const Error& error) {
        logger_.error("[AudioController] Error occurred while creating audio device input: " +
                      printed(error));
        state_.error.set(AudioError::deviceUnavailable("Failed to switch to " + device->localizedName()));
        guard_.release();
        co_return;
    }
    setMicrophoneSpec(MicrophoneSpec{device->uniqueID(), device->localizedName()});
    co_await publish(&DeviceRecordingState::setMicrophoneSession, session);
    guard_.release();
}

Task<void> AudioController::stopAudio() {
    co_await hop(executor_);
    logger_.log("[AudioController] Stop audio requested");
    if (!captureSession_) {
        logger_.log("[AudioController] No capture session to stop, skipping");
        co_return;
    }
    // Raised before waiting for the guard, so a stop notice handled during the wait or the stop
    // itself counts as requested and starts no recovery.
    isIntentionallyStopping_ = true;
    co_await guard_.take();
    observers_.clear();

    // Checked again because another stop may have held the guard and dropped the session already.
    if (const std::shared_ptr<CaptureSession> session = captureSession_) {
        co_await stopWithinBound(sessionQueue_, env_.clock, session);
        captureSession_.reset();
        setIsRunning(false);
        co_await publish(&DeviceRecordingState::setMicrophoneSession, nullptr);
    }

    audioInput_.reset();
    audioDataOutput_.reset();
    setMicrophoneSpec(std::nullopt);
    timer_.cancel();
    powerMeter_->setChangeHandler(nullptr);
    powerMeter_->reset();
    std::function<void()> resetLevels = [provider = audioLevelsProvider_] {
        provider->reset();
        provider->update(0, 0);
    };
    // Awaited with the guard still held: otherwise a following activation could publish its first
    // levels and then have them overwritten by these zeros.
    co_await onMain(resetLevels);
    guard_.release();
    isIntentionallyStopping_ = false;
}

// Notices and recovery

void AudioController::sessionDidStopRunning(const Notification&) {
    // The flags belong to the strand and the notice may come from any thread, so they are read
    // only after entering. The intentional stop is tested first because stopAudio holds the guard
    // too.
    enter([](std::shared_ptr<AudioController> self) -> Task<void> {
        if (self->isIntentionallyStopping_) {
            self->logger_.log("[AudioController] Session stopped as requested");
        } else if (self->guard_.isHeld()) {
            self->logger_.log("[AudioController] Session stopped during configuration");
        } else {
            self->logger_.error("[AudioController] AVCaptureSession stopped unexpectedly");
            co_await self->attemptSessionRecovery("unexpected stop");
        }
    });
}

void AudioController::sessionInterruptionEnded(const Notification&) {
    logger_.log("[AudioController] AVCaptureSession interruption ended — attempting to resume microphone");
    enter([](std::shared_ptr<AudioController> self) -> Task<void> {
        // A held guard means a start, switch or stop is under way, and recovery would tear down
        // its result. Otherwise the session is replaced, not resumed.
        if (!self->guard_.isHeld()) {
            co_await self->attemptSessionRecovery("interruption ended");
        }
    });
}

void AudioController::sessionRuntimeError(const Notification& notification) {
    handleRuntimeError(notification);
}

void AudioController::handleRuntimeError(const Notification& notification) {
    // The error is extracted on the posting thread, so the notification need not outlive this
    // call.
    const std::optional<Error> error = captureSessionError(notification);
    logger_.error("[AudioController] AVCaptureSession runtime error: " +
                  (error ? error->description() : std::string("unknown")));
    enter([](std::shared_ptr<AudioController> self) -> Task<void> {
        if (!self->guard_.isHeld()) {
            co_await self->attemptSessionRecovery("runtime error");
        }
    });
}

void AudioController::systemWillSleep(const Notification&) {
    // stopAudio also drops the workspace observers; the next successful activation registers them
    // again.
    enter([](std::shared_ptr<AudioController> self) -> Task<void> { co_await self->stopAudio(); });
}

void AudioController::systemDidWake(const Notification&) {
    // The microphone stays off after sleep until a selection, a recovery or an activation starts it.
}

Task<void> AudioController::attemptSessionRecovery(std::string reason) {
    co_await hop(executor_);
    if (isRecoveringSession_) {
        co_return;
    }
    // Stays set across the awaits below, so further notices arriving during a recovery are dropped
    // and use up no attempt.
    isRecoveringSession_ = true;
    if (sessionRecoveryCount_ > kMaxRecoveries) {
        logger_.error("[AudioController] Mic session failed repeatedly (" + reason +
                      ") — giving up and deselecting microphone");
        // Stopped explicitly because selectDevice returns early when none is already selected,
        // which can be the case while the default device is in use.
        co_await stopAudio();
        co_await selectDevice(Device::none, true);
        isRecoveringSession_ = false;
        co_return;
    }
    ++sessionRecoveryCount_;
    logger_.log("[AudioController] Attempting mic session recovery #" +
                std::to_string(sessionRecoveryCount_) + " (" + reason + ")");
    co_await stopAudio();
    co_await activateMicrophone();
    if (!microphoneSpec_) {
        logger_.error("[AudioController] Mic session recovery failed (" + reason +
                      ") — deselecting microphone");
        // Saving the preference replaces the stored microphone id with that of none, so the failed
        // device is no longer the remembered choice.
        co_await selectDevice(Device::none, true);
    } else {
        logger_.log("[AudioController] Mic session recovered (" + reason + ")");
    }
    isRecoveringSession_ = false;
}

} // namespace qv
