/*
 * Builds the microphone and system-sound recorders of a take, connects an audio data output to the
 * capture session, and hands the sample sink a picture of the take. The coroutines that make
 * recorders or connect audio first hold a strong reference to the controller and hop to its
 * executor, since they share its members. ensureAudioOutput lets one caller configure at a time
 * through isConfiguringAudioOutput_, and a second caller waits in awaitAudioOutputConfiguration.
 * Adding a new output also settles activeCaptureAudioFormat_, which stays fixed while the take has
 * a microphone recorder. updateSampleSinkSnapshot does not hop and must be called on the strand.
 */
#include "widget/session/RecordingController.h"

#include "core/model/ProjectState.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "platform/capture/CaptureSession.h"
#include "platform/capture/StreamConfiguration.h"
#include "widget/capture/AudioState.h"
#include "widget/session/AVFoundationWrapper.h"

#include <fmt/format.h>

// The audio recorders of a take, the microphone's audio output, and the sample sink's snapshot.

namespace qv {

namespace {

// Zero, negative and NaN rates fail the first comparison; the policy's maximum itself still
// passes.
bool usableRate(double rate) {
    return rate > 0 && rate <= AudioCaptureFormatPolicy::maxSampleRate;
}

std::string optionalChannel(const std::optional<int>& channel) {
    return channel ? std::to_string(*channel) : std::string("none");
}

// A recorder's failure goes to the controller's failure handling with the kind and the take of the recorder.
AudioFragmentRecorder::OnError audioErrorHandler(std::weak_ptr<RecordingController> weak,
                                                 RecordingFailType type,
                                                 std::shared_ptr<RecordingManagerState> session) {
    // The controller is held weakly, so a recorder does not keep it alive, and a failure after its
    // end is dropped. The session is held strongly, so a late failure still names the take it came
    // from even if another has begun.
    return [weak, type, session](Error error, std::optional<std::string> message) -> Task<void> {
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        RecordingFailure failure;
        failure.error = std::make_exception_ptr(error);
        failure.message = std::move(message);
        failure.type = type;
        failure.session = session;
        co_await self->handleFailure(std::move(failure));
    };
}

// The device behind a session's audio input, when it has one.
std::shared_ptr<CaptureDevice> audioDevice(const CaptureSession& session) {
    // The first audio input wins. Inputs of another class, without a device or with a device of
    // another media type are passed over, and null is returned when none is left.
    for (const auto& input : session.inputs()) {
        auto deviceInput = std::dynamic_pointer_cast<CaptureDeviceInput>(input);
        if (deviceInput && deviceInput->device() && deviceInput->device()->mediaType() == MediaType::audio) {
            return deviceInput->device();
        }
    }
    return nullptr;
}

} // namespace

Task<std::shared_ptr<AudioFragmentRecorder>>
RecordingController::makeMicrophoneRecorder(std::filesystem::path outputDirectory,
                                            std::shared_ptr<RecordingManagerState> session) {
    // Keeps the controller alive while the coroutine is suspended; the members read after each
    // await depend on it.
    auto self = shared_from_this();
    co_await hop(executor_);
    // Both values keep these defaults when there is no audio controller, so the code below must
    // cope with missing capabilities and with Device::none.
    std::optional<std::pair<double, int>> capabilities;
    Device device = Device::none;
    if (deps_.audioController) {
        capabilities = co_await deps_.audioController->microphoneCapabilities();
        device = co_await deps_.audioController->selectedDevice();
    }
    const std::string& id = device.id;

    // The channel count is the preference's answer for this device, with the hardware count as one
    // input to it. Unknown capabilities are passed as 0 channels.
    const int channels =
        AudioChannelPreference::channelCount(id, capabilities ? capabilities->second : 0, defaults_);
    std::optional<int> monoSourceChannel;
    // A source channel is chosen only if the recorder gets one channel and detection found the
    // device to be mono. In the other cases it stays empty and the log prints "none".
    if (channels == 1 && AudioChannelPreference::detected(id, defaults_) == AudioChannelDetection::mono) {
        monoSourceChannel = AudioChannelPreference::liveChannel(id, defaults_);
    }
    if (!capabilities) {
        logger_.warning(
            "[RecordingController] Unable to determine device audio capabilities. Falling back to "
            "standard defaults (44.1kHz stereo). This may cause resampling if device uses different "
            "native format.");
    } else if (!usableRate(capabilities->first) || capabilities->second < 1) {
        // This branch only reports. An unusable rate is replaced below, while the channel count
        // stays the one channelCount returned above.
        logger_.warning(
            fmt::format("[RecordingController] Invalid audio capabilities from device (sampleRate: {:.1f}, "
                        "channels: {}). Using defaults.",
                        capabilities->first, capabilities->second));
    }
    // A reported rate of 0 fails usableRate, so the fallback's rate is taken; a usable rate is
    // passed on unchanged, so the recorder runs at the device's own rate.
    const double sampleRate = capabilities && usableRate(capabilities->first)
                                  ? capabilities->first
                                  : AudioCaptureFormatPolicy::fallback.sampleRate;
    logger_.log(fmt::format(
        "[RecordingController] Creating AudioFragmentRecorder with {:.1f}Hz, {} channels (mic: {}, "
        "mode: {}, detected: {}, monoSourceChannel: {}) for AAC encoding",
        sampleRate, channels, id, rawValue(AudioChannelPreference::mode(id, defaults_)),
        rawValue(AudioChannelPreference::detected(id, defaults_)), optionalChannel(monoSourceChannel)));

    AudioFragmentRecorder::Parameters parameters;
    parameters.outputDirectory = std::move(outputDirectory);
    parameters.projectState = projectState_;
    parameters.projectService = deps_.projectService;
    parameters.masterClock = masterClock();
    parameters.recordingType = RecordingType::microphone;
    parameters.sampleRate = sampleRate;
    parameters.channels = channels;
    parameters.monoSourceChannel = monoSourceChannel;
    // This is the last use of session, so it can be moved into the handler, which keeps it for as
    // long as the recorder keeps the handler.
    parameters.onError = audioErrorHandler(weak_from_this(), FailType::audio, std::move(session));
    co_return AudioFragmentRecorder::make(std::move(parameters), deps_.recorderOptions);
}

// Works like makeMicrophoneRecorder but asks no device: rate and channels come from a
// default-constructed StreamConfiguration, and failures are reported as systemSound.
Task<std::shared_ptr<AudioFragmentRecorder>>
RecordingController::makeSystemSoundRecorder(std::filesystem::path outputDirectory,
                                             std::shared_ptr<RecordingManagerState> session) {
    auto self = shared_from_this();
    co_await hop(executor_);
    // The system sound is always captured at the stream configuration's defaults, whatever the output device.
    const StreamConfiguration configuration;
    logger_.log(fmt::format(
        "[RecordingController] Creating SystemSoundRecorder with {}Hz, {} channels for AAC encoding",
        configuration.sampleRate, configuration.channelCount));
    AudioFragmentRecorder::Parameters parameters;
    parameters.outputDirectory = std::move(outputDirectory);
    parameters.projectState = projectState_;
    parameters.projectService = deps_.projectService;
    parameters.masterClock = masterClock();
    parameters.recordingType = RecordingType::systemSound;
    parameters.sampleRate = static_cast<double>(configuration.sampleRate);
    parameters.channels = configuration.channelCount;
    parameters.onError = audioErrorHandler(weak_from_this(), FailType::systemSound, std::move(session));
    co_return AudioFragmentRecorder::make(std::move(parameters), deps_.recorderOptions);
}

// Returns true once the audio controller has an output, whether it was there before, found in the
// session or added here. False means no audio controller, no session, no audio device, a refused
// output or a timed-out wait.
Task<bool> RecordingController::ensureAudioOutput() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (!deps_.audioController) {
        co_return false;
    }
    AudioControllerProtocol& audio = *deps_.audioController;
    // There is no await between this test and setting the flag below, so two callers on the strand
    // cannot both pass it. An await placed between them would let a second output be configured.
    if (isConfiguringAudioOutput_) {
        const bool configured = co_await awaitAudioOutputConfiguration();
        co_return configured;
    }

    isConfiguringAudioOutput_ = true;
    // Every return below clears the flag first.
    struct ClearFlag {
        bool& flag;
        // Runs on an exception too, so a waiter is not left polling until its timeout. self is
        // declared earlier and therefore destroyed later, which keeps the reference valid here.
        ~ClearFlag() { flag = false; }
    } clearFlag{isConfiguringAudioOutput_};

    std::shared_ptr<CaptureAudioDataOutput> current = co_await audio.audioDataOutput();
    if (current) {
        co_return true;
    }
    std::shared_ptr<CaptureSession> session = co_await audio.captureSession();
    if (!session) {
        logger_.error("[RecordingController] No audio capture session available");
        co_return false;
    }
    // An output that the session already has but the audio controller does not know is adopted
    // instead of adding a second one. The format is not settled again on this path.
    for (const auto& output : session->outputs()) {
        if (auto existing = std::dynamic_pointer_cast<CaptureAudioDataOutput>(output)) {
            co_await audio.setAudioDataOutput(existing);
            co_return true;
        }
    }
    logger_.log(fmt::format("[RecordingController] Audio session state - inputs: {}, outputs: {}",
                            session->inputs().size(), session->outputs().size()));
    auto output = std::make_shared<CaptureAudioDataOutput>();

    const std::optional<std::pair<double, int>> capabilities = co_await audio.microphoneCapabilities();
    // The awaits above may resume elsewhere, and settleCaptureAudioFormat writes a shared member,
    // so the strand is checked first.
    onStrand_.check();
    settleCaptureAudioFormat(capabilities);

    const std::shared_ptr<CaptureDevice> device = audioDevice(*session);
    // The wrapper gets the output before the session does. A frame bridge that is null or of
    // another class is skipped, and the output is still added.
    if (auto wrapper = std::dynamic_pointer_cast<AVFoundationWrapper>(deps_.frameBridge)) {
        wrapper->attachAudioOutput(output, device ? device->uniqueID() : std::string());
    }

    // Opens a configuration that both the connected path and the common exit at the end commit.
    session->beginConfiguration();
    if (session->canAddOutput(output)) {
        session->addOutput(output);
        // The output is connected when the session has a microphone input to feed it.
        if (device) {
            co_await audio.setAudioDataOutput(output);
            // Cancellation cuts the pause short but must not leave the function: the commit below
            // still has to close the configuration, and the output is already registered with the
            // audio controller.
            try {
                co_await sleepFor(clock_, std::chrono::milliseconds(50));
            } catch (const CancellationError&) {
            }
            session->commitConfiguration();
            co_return true;
        }
        logger_.error("[AudioController] AudioDataOutput connection failed — treating audio as unavailable");
        // The output is taken out again before the commit. If it stayed, the next call would find
        // it in the session's outputs and report success with no microphone feeding it.
        session->removeOutput(output);
    } else {
        logger_.log("[AudioController] Session cannot add audio output");
    }
    session->commitConfiguration();
    co_return false;
}

// Polls the flag every 10 ms for up to 2 seconds. The caller must have checked
// deps_.audioController and must hold the controller alive, as ensureAudioOutput does.
Task<bool> RecordingController::awaitAudioOutputConfiguration() {
    logger_.log("[RecordingController] Audio output configuration already in progress");
    const auto began = clock_.continuousNow();
    while (true) {
        onStrand_.check();
        // The flag is tested before the deadline, so a configuration that finishes during the last
        // sleep still counts. Clearing the flag says only that the other caller is done, so
        // success is read from the output itself.
        if (!isConfiguringAudioOutput_) {
            std::shared_ptr<CaptureAudioDataOutput> output =
                co_await deps_.audioController->audioDataOutput();
            co_return output != nullptr;
        }
        // Only this waiter gives up; the configuration it waited for carries on and may still
        // succeed.
        if (clock_.continuousNow() - began >= std::chrono::seconds(2)) {
            logger_.error("[RecordingController] Audio output configuration timed out");
            co_return false;
        }
        try {
            co_await sleepFor(clock_, std::chrono::milliseconds(10));
        } catch (const CancellationError&) {
            // A cancelled poll goes on polling: the answer is owed either way.
        }
    }
}

// Picks the format for capture. For example, if a take with a microphone recorder is at 48000 Hz
// and 2 channels and the new device resolves to 44100 Hz and 1 channel, the take stays at 48000
// and 2 and the difference is logged. Without that recorder, 44100 and 1 would become the active
// format.
void RecordingController::settleCaptureAudioFormat(std::optional<std::pair<double, int>> capabilities) {
    AudioCaptureFormat deviceFormat = AudioCaptureFormatPolicy::fallback;
    if (!capabilities) {
        logger_.warning(
            "[RecordingController] Unable to determine device audio capabilities. Falling back to "
            "standard defaults (44.1kHz stereo). This may cause resampling if device uses different "
            "native format.");
    } else {
        deviceFormat = AudioCaptureFormatPolicy::resolve(capabilities->first, capabilities->second);
    }
    // A running take keeps the format its microphone recorder was made for.
    const AudioCaptureFormat takeFormat = take_->recorders().microphone && activeCaptureAudioFormat_
                                              ? *activeCaptureAudioFormat_
                                              : deviceFormat;
    activeCaptureAudioFormat_ = takeFormat;
    // The resolved formats are compared, not the raw capabilities, so a device whose values the
    // policy maps to the take's format gives no warning.
    if (takeFormat != deviceFormat) {
        logger_.warning(fmt::format("[RecordingController] Device offers {}Hz/{}ch but this take is locked "
                                    "to {}Hz/{}ch — resampling into "
                                    "the take's format (mid-recording device change)",
                                    static_cast<std::int64_t>(deviceFormat.sampleRate), deviceFormat.channels,
                                    static_cast<std::int64_t>(takeFormat.sampleRate), takeFormat.channels));
    }
    logger_.log(fmt::format("[RecordingController] Audio capture: {}Hz, {} channels",
                            static_cast<std::int64_t>(takeFormat.sampleRate), takeFormat.channels));
}

Task<bool> RecordingController::reconnectAudio() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Reconnecting audio to new session");
    if (!take_->isRecording()) {
        logger_.warning("[RecordingController] Cannot reconnect audio - not recording");
        co_return false;
    }
    // An output that the audio controller still holds counts as connected, so this can return true
    // without touching the session.
    const bool connected = co_await ensureAudioOutput();
    if (!connected) {
        logger_.error("[RecordingController] Failed to reconnect audio");
    }
    co_return connected;
}

// Fills a fresh snapshot and publishes it in one call, so the sink gets timing and recorders that
// belong together. It has to be called again after the take's state changes, as ensureStopped does
// after setRecording.
void RecordingController::updateSampleSinkSnapshot() {
    onStrand_.check();
    if (!deps_.sampleSink) {
        return;
    }
    const Take& take = *take_;
    RecordingSampleSnapshot snapshot;
    snapshot.isRecording = take.isRecording();
    snapshot.isPaused = take.isPaused();
    snapshot.startTime = masterClock()->startTime();
    snapshot.pauseDuration = take.pauseDuration();
    // pauseTime is an offset from the start, while pausedAt is on the clock's own scale: a start
    // of 100 s and a pause at 12 s give 112 s. Outside a pause the field keeps its default.
    if (take.isPaused() && take.pauseTime()) {
        snapshot.pausedAt = snapshot.startTime + *take.pauseTime();
    }
    const TakeRecorders& recorders = take.recorders();
    snapshot.cameraRecorder = recorders.camera;
    snapshot.micRecorder = recorders.microphone;
    snapshot.screenRecorder = recorders.screen;
    snapshot.systemAudioRecorder = recorders.systemSound;
    deps_.sampleSink->publishSnapshot(std::move(snapshot));
}

} // namespace qv
