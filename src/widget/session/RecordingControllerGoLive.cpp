// What every start shares: the opening of a take, and the go-live from the take's folder to the take
// recording with its master clock anchored.
//
// The go-live runs in phases. Between two phases it looks once at how its take stands (GoLive::carryOn): a
// take that a newer one superseded, or whose teardown someone claimed, stands down there as far as it got.
// Every write to state the controller shares between takes (its fields, the project, the sample sink, the
// clock) is made only right after that look, with no await in between; the recorders are used through this
// take's own references, so an older take that resumes late can neither re-anchor nor start the newer take's
// recorders.

#include "core/foundation/FileSystemService.h"
#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "core/model/ProjectState.h"
#include "core/model/ResolutionSizing.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Hop.h"
#include "platform/base/Error.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingController.h"

namespace qv {

namespace {

// The camera may record a step lower while a screen stream takes the encoder's share.
Resolution cameraResolutionBeside(Resolution quality, bool screenCaptured) {
    return screenCaptured ? resolutionTraits(quality).cameraBesideScreen : quality;
}

DeviceSize wholeSize(Size size) {
    return DeviceSize{static_cast<std::int64_t>(size.width), static_cast<std::int64_t>(size.height)};
}

} // namespace

std::shared_ptr<Take> RecordingController::beginTake(const char* activityReason) {
    onStrand_.check();
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, start recording");
    sleepPreventer().preventSleep();
    recordingActivity_.reset();
    recordingActivity_ = std::make_unique<RecordingActivityToken>(*deps_.powerAssertion, activityReason);
    auto take = std::make_shared<Take>(underlying_);
    take_->supersede();
    take_ = take;
    mirrorTakeState();
    ++takeNumber_;
    zombieForceStopAttempted_ = false;
    recordingCreationRequested_ = false;
    return take;
}

Task<std::optional<std::string>> RecordingController::openTakeProject(std::shared_ptr<Take> take) {
    {
        auto state = deps_.recordingState;
        std::function<void()> reset = [state] {
            state->setRecordingLimitReached(false);
        };
        co_await onMain(std::move(reset));
    }
    if (!take->isCurrent()) {
        co_return std::nullopt;
    }
    expectations_ = RecordingExpectations{};
    std::string packageName = co_await projectState_->createProject();
    if (!take->isCurrent()) {
        co_return std::nullopt;
    }
    logger_.log("[RecordingController] project created " + packageName);
    co_return packageName;
}

/// The go-live of one take. Each phase answers false when the go-live ends there: it failed (and handed the
/// failure on), or the take stood down. A writer start or count-in wait that throws cleans up and rethrows.
class RecordingController::GoLive {
public:
    GoLive(RecordingController& controller, GoLiveRequest request)
        : c_(controller), request_(std::move(request)), take_(request_.take),
          screen_(*controller.deps_.screenCapture), audio_(*controller.deps_.audioController),
          camera_(*controller.deps_.cameraController), isScreenTake_(request_.kind == StartKind::screen),
          isRestart_(request_.kind == StartKind::restart), isCameraTake_(request_.kind == StartKind::camera) {
    }

    Task<void> run();

private:
    // ---- The phases, in their order ----
    void describeProject();
    Task<bool> locateFolder();
    Task<void> readSourceState();
    Task<bool> attachOutputs();
    Task<bool> readFacts();
    void declareTake();
    void makeVideoRecorders();
    Task<bool> makeAudioRecorders();
    Task<void> startWriters();
    void prepareSink();
    Task<bool> awaitFirstFrames();
    Task<bool> countIn();
    Task<void> reveal();
    void anchor();
    Task<bool> turnLive();
    Task<void> announce();

    // ---- Their parts ----
    Task<bool> attachCamera();
    Task<bool> attachMicrophone();
    Task<void> readCameraFacts();
    Task<bool> readMicrophoneFacts();
    Task<Size> screenSizeOnMain();
    FragmentRecorder::Parameters recorderParameters(RecordingType type, Size renderSize,
                                                    Resolution resolution, double fps,
                                                    RecordingFailType failure) const;
    void makeCameraRecorder();
    void makeScreenRecorder();
    Task<void> fail(RecordingFailType type, std::string message, std::exception_ptr error = nullptr);
    /// After a writer start or the count-in threw: this take's recorders finish and the start is undone.
    Task<void> abandon(std::exception_ptr error);

    // ---- The one look at the take between phases ----
    /// True while the take is current and nobody claimed its teardown; otherwise the take stands down as far
    /// as the go-live got, and false.
    Task<bool> carryOn();
    Task<void> standDown(TakeStanding standing);
    /// A teardown claimed the take after the widget was shown it recording: the go-live's own effects go.
    Task<void> undoReveal();

    RecordingController& c_;
    const GoLiveRequest request_;
    const std::shared_ptr<Take> take_;
    RecordingScreenCapture& screen_;
    AudioControllerProtocol& audio_;
    CameraControllerProtocol& camera_;
    const bool isScreenTake_;
    const bool isRestart_;
    const bool isCameraTake_;

    // What the phases learn, in their order.
    std::filesystem::path takeFolder_;
    bool audioRunning_ = false;
    std::shared_ptr<CaptureAudioDataOutput> audioOutput_;
    bool cameraRunning_ = false;
    bool screenCaptured_ = false;
    bool expectCamera_ = false;
    bool expectAudio_ = false;
    bool expectSystemSound_ = false;
    Resolution recordingQuality_{};
    Resolution cameraResolution_{};
    Size cameraSize_;
    double cameraFps_ = 30;
    std::optional<CameraSpec> cameraSpec_;
    bool recordsScreen_ = false;
    Size captureSize_;
    std::optional<MicrophoneSpec> microphoneSpec_;
    /// This take's own recorders: a take that stands down finishes these and no others.
    TakeRecorders recorders_;

    // How far the go-live got, for its stand-down.
    bool writersStarted_ = false;
    bool revealed_ = false;
};

Task<void> RecordingController::goLive(GoLiveRequest request) {
    auto self = shared_from_this();
    co_await hop(executor_);
    GoLive phases(*this, std::move(request));
    co_await phases.run();
}

// g++ 12 can lay out the frame of a coroutine whose first await stands in a condition wrongly: the handle it
// hands out is not where its resumption looks, and the first resumption jumps nowhere. A first await is
// therefore named before it is tested.
Task<void> RecordingController::GoLive::run() {
    describeProject();
    const bool located = co_await locateFolder();
    if (!located) {
        co_return;
    }
    co_await readSourceState();
    if (!co_await attachOutputs()) {
        co_return;
    }
    if (!co_await readFacts()) {
        co_return;
    }
    if (!co_await carryOn()) {
        co_return;
    }
    declareTake();
    makeVideoRecorders();
    if (!co_await makeAudioRecorders()) {
        co_return;
    }
    co_await startWriters();
    if (!co_await carryOn()) {
        co_return;
    }
    prepareSink();
    if (!co_await awaitFirstFrames()) {
        co_return;
    }
    if (!co_await countIn()) {
        co_return;
    }
    co_await reveal();
    if (!co_await carryOn()) {
        co_return;
    }
    anchor();
    if (!co_await turnLive()) {
        co_return;
    }
    co_await announce();
}

// Layout and workspace of the project.
void RecordingController::GoLive::describeProject() {
    if (!isCameraTake_ && (!isRestart_ || c_.previousSpec_) && request_.spec) {
        const auto& layout = request_.spec->layout();
        c_.projectState_->setLayoutID(layout ? std::optional<std::string>(layout->id) : std::nullopt);
    }
    if (auto workspace = savedWorkspace<Workspace>(c_.defaults_); workspace && workspace->id != "default") {
        c_.projectState_->setWorkspaceId(workspace->id);
    }
}

// The take's folder; created when missing.
Task<bool> RecordingController::GoLive::locateFolder() {
    std::exception_ptr folderError;
    try {
        takeFolder_ = co_await FileSystemService::recordingFolder(request_.packageName);
    } catch (...) {
        folderError = std::current_exception();
    }
    if (!folderError) {
        co_return true;
    }
    c_.logger_.error("[RecordingController] Could not locate Movies directory");
    co_await fail(RecordingFailType::video, "Could not locate Movies directory", folderError);
    co_return false;
}

Task<void> RecordingController::GoLive::readSourceState() {
    audioRunning_ = co_await audio_.isRunning();
    audioOutput_ = co_await audio_.audioDataOutput();
    cameraRunning_ = co_await camera_.isRunning();
    screenCaptured_ = !isCameraTake_ && screen_.isRunning();
    const auto keepsCameraSeparate = c_.defaults_.boolValue("recordCameraSeparately");
    const bool burnActive = keepsCameraSeparate && !*keepsCameraSeparate;
    expectCamera_ = isCameraTake_ || (cameraRunning_ && !(screenCaptured_ && burnActive));
}

// The camera-only take checks the camera first and goes on without a microphone; every other take needs the
// microphone's output when the microphone runs.
Task<bool> RecordingController::GoLive::attachOutputs() {
    if (isCameraTake_) {
        const bool cameraAttached = co_await attachCamera();
        if (!cameraAttached) {
            c_.logger_.error("[RecordingController] Failed to add camera output");
            co_await fail(RecordingFailType::camera, "Failed to configure camera output");
            co_return false;
        }
        if (audioRunning_ && !audioOutput_ && !co_await attachMicrophone()) {
            c_.logger_.error("[RecordingController] Failed to add audio output — proceeding without audio");
            audioOutput_ = nullptr;
        }
    } else {
        if (audioRunning_ && !audioOutput_ && !co_await attachMicrophone()) {
            c_.logger_.error("[RecordingController] Failed to add audio output");
            co_await fail(RecordingFailType::audioInput, "Failed to configure audio output");
            co_return false;
        }
        if (expectCamera_ && !co_await attachCamera()) {
            c_.logger_.error("[RecordingController] Failed to add camera output");
            co_await fail(RecordingFailType::camera, "Failed to configure camera output");
            co_return false;
        }
    }
    expectAudio_ = audioRunning_ && audioOutput_ != nullptr;
    co_return true;
}

Task<bool> RecordingController::GoLive::attachCamera() {
    auto output = co_await camera_.cameraOutput();
    if (!output) {
        c_.logger_.log("[RecordingController] Camera is running but output not configured, adding output...");
        co_await c_.ensureCameraOutput();
        output = co_await camera_.cameraOutput();
    }
    co_return output != nullptr;
}

Task<bool> RecordingController::GoLive::attachMicrophone() {
    c_.logger_.log("[RecordingController] Audio is running but output not configured, adding output...");
    const bool added = co_await c_.ensureAudioOutput();
    audioOutput_ = co_await audio_.audioDataOutput();
    co_return added&& audioOutput_ != nullptr;
}

// Streams, resolutions and the sources' facts: read here, written once the take is known to be current.
Task<bool> RecordingController::GoLive::readFacts() {
    const auto systemSoundPreference = c_.defaults_.boolValue("systemSound");
    expectSystemSound_ =
        !isCameraTake_ && (!isRestart_ || screenCaptured_) && systemSoundPreference && *systemSoundPreference;
    recordingQuality_ = savedRecordingQuality(c_.defaults_);
    cameraResolution_ = cameraResolutionBeside(recordingQuality_, screenCaptured_);
    if (isCameraTake_) {
        co_await camera_.updateResolutionWithoutLimit();
    }
    co_await readCameraFacts();
    recordsScreen_ = isScreenTake_ || (isRestart_ && screenCaptured_);
    if (recordsScreen_) {
        captureSize_ = co_await screenSizeOnMain();
    }
    co_return co_await readMicrophoneFacts();
}

Task<void> RecordingController::GoLive::readCameraFacts() {
    if (!expectCamera_) {
        co_return;
    }
    const auto width = co_await camera_.cameraWidth();
    const auto height = co_await camera_.cameraHeight();
    cameraSize_ = fittedSize(cameraResolution_, width ? *width : 1280, height ? *height : 720);
    cameraFps_ = (co_await camera_.maxFrameRate()).value_or(30);
    cameraSpec_ = co_await camera_.cameraSpec();
}

Task<bool> RecordingController::GoLive::readMicrophoneFacts() {
    if (!expectAudio_) {
        co_return true;
    }
    if (!isRestart_) {
        microphoneSpec_ = co_await audio_.microphoneSpec();
        co_return true;
    }
    const auto output = co_await audio_.audioDataOutput();
    if (output) {
        co_return true;
    }
    c_.logger_.error("[RecordingController] Audio output still not configured, cannot create audio recorder");
    co_await fail(RecordingFailType::audioInput, "Audio output not available");
    co_return false;
}

Task<Size> RecordingController::GoLive::screenSizeOnMain() {
    Size size;
    auto state = c_.deps_.recordingState;
    std::function<void()> read = [state, &size] {
        size = state->screenSize();
    };
    co_await c_.onMain(std::move(read));
    co_return size;
}

// What the take expects, on the controller and the project.
void RecordingController::GoLive::declareTake() {
    c_.expectations_ =
        RecordingExpectations{expectCamera_, expectAudio_, expectSystemSound_, screenCaptured_};
    c_.projectState_->setResolution(std::string(caseName(recordingQuality_)));
    c_.logger_.log("[RecordingController] Camera resolution " + std::to_string(rawValue(cameraResolution_)));
    if (isScreenTake_) {
        c_.startBufferPoolStats();
    }
}

FragmentRecorder::Parameters
RecordingController::GoLive::recorderParameters(RecordingType type, Size renderSize, Resolution resolution,
                                                double fps, RecordingFailType failure) const {
    FragmentRecorder::Parameters parameters;
    parameters.outputDirectory = takeFolder_;
    parameters.type = type;
    parameters.projectState = c_.projectState_;
    parameters.resolution = resolution;
    parameters.expectsAudio = false;
    parameters.projectService = c_.deps_.projectService;
    parameters.masterClock = c_.masterClock();
    parameters.updateTimer = c_.elapsedTimeWriter();
    parameters.getRecordingState = c_.recordingStateReader();
    parameters.renderSize = renderSize;
    parameters.fps = fps;
    std::weak_ptr<RecordingController> weak = c_.weak_from_this();
    std::shared_ptr<RecordingManagerState> session = take_->claim();
    parameters.onError = [weak, session, failure](Error error,
                                                  std::optional<std::string> message) -> Task<void> {
        auto controller = weak.lock();
        if (!controller) {
            co_return;
        }
        RecordingFailure report;
        report.error = std::make_exception_ptr(std::move(error));
        report.message = std::move(message);
        report.type = failure;
        report.session = session;
        co_await controller->handleFailure(std::move(report));
    };
    return parameters;
}

void RecordingController::GoLive::makeVideoRecorders() {
    makeCameraRecorder();
    makeScreenRecorder();
    if (microphoneSpec_) {
        c_.projectState_->setMicrophone(microphoneSpec_);
    }
}

void RecordingController::GoLive::makeCameraRecorder() {
    if (!expectCamera_) {
        return;
    }
    if (cameraSpec_) {
        c_.projectState_->setCamera(cameraSpec_);
    }
    if (!screenCaptured_) {
        c_.projectState_->setRenderSize(wholeSize(cameraSize_));
    }
    auto parameters = recorderParameters(RecordingType::camera, cameraSize_, cameraResolution_, cameraFps_,
                                         RecordingFailType::camera);
    parameters.supportsP3 = false;
    parameters.isRetina = true;
    recorders_.camera = FragmentRecorder::make(std::move(parameters), c_.deps_.recorderOptions);
    take_->recorders().camera = recorders_.camera;
}

void RecordingController::GoLive::makeScreenRecorder() {
    if (!recordsScreen_) {
        return;
    }
    const Size outputSize = fittedSize(recordingQuality_, captureSize_.width, captureSize_.height);
    c_.projectState_->setRenderSize(wholeSize(outputSize));
    const auto displaySpec = screen_.displaySpec();
    const auto windowSpec = screen_.windowSpec();
    const auto areaSpec = screen_.areaSpec();
    if (displaySpec) {
        c_.projectState_->setDisplay(displaySpec);
    }
    if (windowSpec) {
        c_.projectState_->setWindow(windowSpec);
    }
    if (areaSpec) {
        c_.projectState_->setArea(areaSpec);
    }
    c_.logger_.log("[RecordingController] Screen resolution " + std::to_string(rawValue(recordingQuality_)));
    auto parameters = recorderParameters(RecordingType::screen, outputSize, recordingQuality_, 30,
                                         RecordingFailType::video);
    parameters.supportsP3 = screen_.supportsP3();
    if (displaySpec) {
        parameters.isRetina = displaySpec->isRetina;
    } else if (windowSpec) {
        parameters.isRetina = windowSpec->isRetina;
    } else if (isRestart_ && areaSpec) {
        parameters.isRetina = areaSpec->isRetina;
    } else {
        parameters.isRetina = true;
    }
    parameters.videoFrameTransform =
        c_.makeWindowAnnotationCompositor(captureSize_.width, captureSize_.height);
    recorders_.screen = FragmentRecorder::make(std::move(parameters), c_.deps_.recorderOptions);
    take_->recorders().screen = recorders_.screen;
}

Task<bool> RecordingController::GoLive::makeAudioRecorders() {
    if (expectAudio_) {
        auto recorder = co_await c_.makeMicrophoneRecorder(takeFolder_, take_->claim());
        if (!co_await carryOn()) {
            co_return false;
        }
        recorders_.microphone = recorder;
        take_->recorders().microphone = recorder;
    }
    if (expectSystemSound_) {
        auto recorder = co_await c_.makeSystemSoundRecorder(takeFolder_, take_->claim());
        if (!co_await carryOn()) {
            co_return false;
        }
        recorders_.systemSound = recorder;
        take_->recorders().systemSound = recorder;
    }
    co_return true;
}

// The writers, in order; the first that fails stops the rest.
Task<void> RecordingController::GoLive::startWriters() {
    std::exception_ptr startError;
    try {
        if (recorders_.screen) {
            co_await recorders_.screen->startWriting();
        }
        if (recorders_.camera) {
            co_await recorders_.camera->startWriting();
        }
        if (recorders_.microphone) {
            co_await recorders_.microphone->startWriting();
        }
        if (recorders_.systemSound) {
            co_await recorders_.systemSound->startWriting();
        }
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        co_await abandon(startError);
        std::rethrow_exception(startError);
    }
    writersStarted_ = true;
}

// The sink and the first-frame marks start over for this take.
void RecordingController::GoLive::prepareSink() {
    if (c_.deps_.sampleSink) {
        c_.deps_.sampleSink->resetForNewTake();
    }
    c_.updateSampleSinkSnapshot();
    c_.resetFirstFrameState();
    if (isRestart_) {
        screen_.setSyntheticEmissionSuspended(false);
    }
}

Task<bool> RecordingController::GoLive::awaitFirstFrames() {
    if (expectCamera_) {
        co_await c_.checkCameraEffects();
    }
    const auto missing =
        co_await c_.awaitFirstFrames(screenCaptured_, expectCamera_, expectAudio_, expectSystemSound_);
    if (missing.empty()) {
        co_return true;
    }
    const auto message = c_.deps_.feedback->missingSourcesMessage(missing);
    co_await fail(failType(missing.front()), message);
    co_return false;
}

Task<bool> RecordingController::GoLive::countIn() {
    if (!co_await carryOn()) {
        co_return false;
    }
    if (!request_.gate.hasPassed()) {
        std::exception_ptr waitError;
        try {
            co_await request_.gate.wait();
        } catch (...) {
            waitError = std::current_exception();
        }
        if (waitError) {
            co_await abandon(waitError);
            std::rethrow_exception(waitError);
        }
    }
    co_return co_await carryOn();
}

// The widget shows the take recording and the selection goes; then the first frame composited after the
// count-in overlay went away.
Task<void> RecordingController::GoLive::reveal() {
    {
        auto state = c_.deps_.recordingState;
        auto selection = c_.deps_.selection;
        std::function<void()> show = [state, selection] {
            state->setSessionState(SessionState::recording(0));
            if (selection) {
                if (auto kind = selection->selectedKind()) {
                    selection->dismissSelection(*kind == CaptureKind::region);
                }
            }
        };
        co_await c_.onMain(std::move(show));
    }
    if (!isCameraTake_) {
        co_await c_.awaitCountInBarrier(screenCaptured_);
    }
    revealed_ = true;
}

// The master clock starts now, and so do this take's recorders.
void RecordingController::GoLive::anchor() {
    auto clock = c_.masterClock();
    clock->reset();
    const MediaTime anchor = clock->startTime();
    if (recorders_.screen && (isScreenTake_ || screenCaptured_)) {
        recorders_.screen->startSession(anchor);
    }
    if (recorders_.camera && expectCamera_) {
        recorders_.camera->startSession(anchor);
    }
    if (recorders_.microphone && expectAudio_) {
        recorders_.microphone->startSession(anchor);
    }
    if (recorders_.systemSound && expectSystemSound_) {
        recorders_.systemSound->startSession(anchor);
    }
}

// A restart leaves its pause; a new take holds off the auto-updater. Then the take records.
Task<bool> RecordingController::GoLive::turnLive() {
    if (isRestart_) {
        take_->clearPause();
    } else if (c_.deps_.updateManager) {
        auto updater = c_.deps_.updateManager;
        std::function<void()> pause = [updater] {
            updater->pauseForRecording();
        };
        co_await c_.onMain(std::move(pause));
        if (!co_await carryOn()) {
            co_return false;
        }
    }
    c_.setRecording(true);
    c_.updateSampleSinkSnapshot();
    co_await c_.startPartsFlowWatchdog(take_->claim());
    co_return co_await carryOn();
}

// The widget and the menu learn the take is live, the upload engine uploads its parts while it records, and
// the activity logs start.
Task<void> RecordingController::GoLive::announce() {
    {
        auto state = c_.deps_.recordingState;
        RecordingController* controller = &c_;
        const bool isRestart = isRestart_;
        std::function<void()> announce = [controller, state, isRestart] {
            if (isRestart) {
                controller->postMenuStateChanged(true);
                state->setSessionState(SessionState::recording(0));
                state->setPipelineActive(true);
            } else {
                state->setPipelineActive(true);
                controller->postMenuStateChanged(true);
            }
        };
        co_await c_.onMain(std::move(announce));
    }
    const auto project = c_.projectState_->makeProjectJson();
    if (c_.deps_.projectService) {
        co_await c_.deps_.projectService->setRecording(true, project.uuid, project.recordingId);
    }
    if (!isCameraTake_) {
        Size loggerSize = captureSize_;
        if (isRestart_) {
            loggerSize = co_await screenSizeOnMain();
        }
        co_await c_.startActivityLogging(takeFolder_, loggerSize);
    }
}

Task<void> RecordingController::GoLive::fail(RecordingFailType type, std::string message,
                                             std::exception_ptr error) {
    RecordingFailure failure;
    failure.error = std::move(error);
    failure.message = std::move(message);
    failure.type = type;
    failure.session = take_->claim();
    co_await c_.handleFailure(std::move(failure));
}

Task<void> RecordingController::GoLive::abandon(std::exception_ptr error) {
    co_await finishRecorders(recorders_, "start failed");
    co_await c_.cleanUpFailedStart(request_.kind, take_, std::move(error));
}

Task<bool> RecordingController::GoLive::carryOn() {
    const TakeStanding standing = co_await take_->standing();
    if (standing == TakeStanding::current) {
        co_return true;
    }
    co_await standDown(standing);
    co_return false;
}

// Superseded: the newer take owns everything shared, so only this take's own started recorders are
// finished. Torn down: the teardown owns the recorders in the take; the go-live undoes only what it showed.
Task<void> RecordingController::GoLive::standDown(TakeStanding standing) {
    if (standing == TakeStanding::superseded) {
        if (revealed_) {
            c_.logger_.warning("[RecordingController] Superseded during go-live — standing down");
        }
        if (writersStarted_) {
            co_await finishRecorders(recorders_, "superseded");
        }
        co_return;
    }
    if (revealed_) {
        co_await undoReveal();
    }
}

Task<void> RecordingController::GoLive::undoReveal() {
    c_.logger_.warning("[RecordingController] Torn down during go-live — undoing");
    c_.setRecording(false);
    c_.stopHealthMonitors();
    c_.updateSampleSinkSnapshot();
    auto state = c_.deps_.recordingState;
    auto updater = c_.deps_.updateManager;
    std::function<void()> undo = [state, updater] {
        if (updater) {
            updater->resumeAfterRecording();
        }
        state->setSessionState(SessionState::idle());
    };
    co_await c_.onMain(std::move(undo));
}

Task<void> RecordingController::cleanUpFailedStart(StartKind kind, std::shared_ptr<Take> take,
                                                   std::exception_ptr error) {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.error("[RecordingController] " + describeError(error));
    // A start that a newer take overtook gives back nothing shared: the assertion, the activity, the
    // recorders and the capture now belong to the newer take.
    if (!take->isCurrent()) {
        co_return;
    }
    sleepPreventer().allowSleep();
    if (kind == StartKind::screen) {
        co_await stopActivityLogging();
    }
    if (kind != StartKind::restart) {
        co_await resumeUpdates();
    }
    if (!take->isCurrent()) {
        co_return;
    }
    // The start finished its own recorders before this clean-up.
    take->releaseRecorders();
    updateSampleSinkSnapshot();
    if (kind == StartKind::restart) {
        co_return;
    }
    stopHealthMonitors();
    // Nobody records: the screen is no longer captured and the activity ends with the start.
    recordingActivity_.reset();
    if (kind == StartKind::screen) {
        co_await deps_.screenCapture->stopCapturingScreen();
    }
}

} // namespace qv
