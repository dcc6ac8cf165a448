// What every start shares: the opening of a take, and the go-live from the take's folder to the take
// recording with its master clock anchored.
//
// Every write to state the controller shares between takes (its fields, the project, the sample sink, the
// clock) is made only right after a check that this take is still the current one, with no await in between;
// the recorders are used through this take's own references, so an older take that resumes late can neither
// re-anchor nor start the newer take's recorders.

#include "core/foundation/FileSystemService.h"
#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "core/model/ProjectState.h"
#include "core/model/ResolutionSizing.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Combinators.h"
#include "platform/async/Hop.h"
#include "platform/base/Error.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingController.h"

namespace qv {

namespace {

// The camera records one step lower while a screen stream takes the encoder's share.
Resolution cameraResolutionBeside(Resolution quality, bool screenCaptured) {
    if (!screenCaptured) {
        return quality;
    }
    switch (quality) {
    case Resolution::FHD:
        return Resolution::HD;
    case Resolution::HD:
        return Resolution::SD;
    default:
        return quality;
    }
}

DeviceSize wholeSize(Size size) {
    return DeviceSize{static_cast<std::int64_t>(size.width), static_cast<std::int64_t>(size.height)};
}

} // namespace

std::shared_ptr<RecordingManagerState> RecordingController::beginTake(const char* activityReason) {
    onStrand_.check();
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, start recording");
    sleepPreventer().preventSleep();
    recordingActivity_.reset();
    recordingActivity_ = std::make_unique<RecordingActivityToken>(*deps_.powerAssertion, activityReason);
    auto session = RecordingManagerState::make(underlying_);
    managerState_ = session;
    ++takeNumber_;
    zombieForceStopAttempted_ = false;
    recordingCreationRequested_ = false;
    return session;
}

Task<std::optional<std::string>>
RecordingController::openTakeProject(std::shared_ptr<RecordingManagerState> session) {
    {
        auto state = deps_.recordingState;
        std::function<void()> reset = [state] {
            state->setRecordingLimitReached(false);
        };
        co_await onMain(std::move(reset));
    }
    if (!isCurrent(session)) {
        co_return std::nullopt;
    }
    expectations_ = RecordingExpectations{};
    std::string packageName = co_await projectState_->createProject();
    if (!isCurrent(session)) {
        co_return std::nullopt;
    }
    pauseDuration_ = MediaTime::zero();
    logger_.log("[RecordingController] project created " + packageName);
    co_return packageName;
}

Task<void> RecordingController::goLive(GoLiveRequest request) {
    auto self = shared_from_this();
    co_await hop(executor_);
    const auto session = request.session;
    const bool isScreenTake = request.kind == StartKind::screen;
    const bool isRestart = request.kind == StartKind::restart;
    const bool isCameraTake = request.kind == StartKind::camera;
    auto& screen = *deps_.screenCapture;
    auto& audio = *deps_.audioController;
    auto& camera = *deps_.cameraController;

    auto fail = [this, session](RecordingFailType type, std::string message) {
        RecordingFailure failure;
        failure.message = std::move(message);
        failure.type = type;
        failure.session = session;
        return handleFailure(std::move(failure));
    };

    // 1. Project details.
    if (!isCameraTake && (!isRestart || previousSpec_) && request.spec) {
        const auto& layout = request.spec->layout();
        projectState_->setLayoutID(layout ? std::optional<std::string>(layout->id) : std::nullopt);
    }
    if (auto workspace = savedWorkspace<Workspace>(defaults_); workspace && workspace->id != "default") {
        projectState_->setWorkspaceId(workspace->id);
    }

    // 2. The take's folder; created when missing.
    std::filesystem::path takeFolder;
    std::exception_ptr folderError;
    try {
        takeFolder = co_await FileSystemService::recordingFolder(request.packageName);
    } catch (...) {
        folderError = std::current_exception();
    }
    if (folderError) {
        logger_.error("[RecordingController] Could not locate Movies directory");
        RecordingFailure failure;
        failure.error = folderError;
        failure.message = "Could not locate Movies directory";
        failure.type = RecordingFailType::video;
        failure.session = session;
        co_await handleFailure(std::move(failure));
        co_return;
    }

    // 3. Source state.
    const bool audioRunning = co_await audio.isRunning();
    auto audioOutput = co_await audio.audioDataOutput();
    const bool cameraRunning = co_await camera.isRunning();
    const bool screenCaptured = !isCameraTake && screen.isRunning();
    const auto keepsCameraSeparate = defaults_.boolValue("recordCameraSeparately");
    const bool burnActive = keepsCameraSeparate && !*keepsCameraSeparate;
    const bool expectCamera = isCameraTake || (cameraRunning && !(screenCaptured && burnActive));

    // 4 and 5. Outputs: the camera-only take checks the camera first and goes on without a microphone.
    auto attachCamera = [this, &camera]() -> Task<bool> {
        auto output = co_await camera.cameraOutput();
        if (!output) {
            logger_.log(
                "[RecordingController] Camera is running but output not configured, adding output...");
            co_await ensureCameraOutput();
            output = co_await camera.cameraOutput();
        }
        co_return output != nullptr;
    };
    auto attachMicrophone = [this, &audio, &audioOutput]() -> Task<bool> {
        logger_.log("[RecordingController] Audio is running but output not configured, adding output...");
        const bool added = co_await ensureAudioOutput();
        audioOutput = co_await audio.audioDataOutput();
        co_return added&& audioOutput != nullptr;
    };
    if (isCameraTake) {
        if (!co_await attachCamera()) {
            logger_.error("[RecordingController] Failed to add camera output");
            co_await fail(RecordingFailType::camera, "Failed to configure camera output");
            co_return;
        }
        if (audioRunning && !audioOutput && !co_await attachMicrophone()) {
            logger_.error("[RecordingController] Failed to add audio output — proceeding without audio");
            audioOutput = nullptr;
        }
    } else {
        if (audioRunning && !audioOutput && !co_await attachMicrophone()) {
            logger_.error("[RecordingController] Failed to add audio output");
            co_await fail(RecordingFailType::audioInput, "Failed to configure audio output");
            co_return;
        }
        if (expectCamera && !co_await attachCamera()) {
            logger_.error("[RecordingController] Failed to add camera output");
            co_await fail(RecordingFailType::camera, "Failed to configure camera output");
            co_return;
        }
    }
    const bool expectAudio = audioRunning && audioOutput != nullptr;

    // 6. Streams and resolutions (read here; written below once the take is known to be current).
    const auto systemSoundPreference = defaults_.boolValue("systemSound");
    const bool expectSystemSound =
        !isCameraTake && (!isRestart || screenCaptured) && systemSoundPreference && *systemSoundPreference;
    const Resolution recordingQuality = savedRecordingQuality(defaults_);
    const Resolution cameraResolution = cameraResolutionBeside(recordingQuality, screenCaptured);
    if (isCameraTake) {
        co_await camera.updateResolutionWithoutLimit();
    }

    // 7. Camera facts.
    Size cameraSize;
    double cameraFps = 30;
    std::optional<CameraSpec> cameraSpec;
    if (expectCamera) {
        const auto width = co_await camera.cameraWidth();
        const auto height = co_await camera.cameraHeight();
        cameraSize = fittedSize(cameraResolution, width ? *width : 1280, height ? *height : 720);
        cameraFps = (co_await camera.maxFrameRate()).value_or(30);
        cameraSpec = co_await camera.cameraSpec();
    }

    // 8. Screen facts.
    const bool recordsScreen = isScreenTake || (isRestart && screenCaptured);
    Size captureSize;
    if (recordsScreen) {
        auto state = deps_.recordingState;
        std::function<void()> read = [state, &captureSize] {
            captureSize = state->screenSize();
        };
        co_await onMain(std::move(read));
    }

    // 9. Microphone facts.
    std::optional<MicrophoneSpec> microphoneSpec;
    if (expectAudio && isRestart) {
        if (!co_await audio.audioDataOutput()) {
            logger_.error(
                "[RecordingController] Audio output still not configured, cannot create audio recorder");
            co_await fail(RecordingFailType::audioInput, "Audio output not available");
            co_return;
        }
    } else if (expectAudio) {
        microphoneSpec = co_await audio.microphoneSpec();
    }

    if (!isCurrent(session)) {
        co_return;
    }
    expectations_ = RecordingExpectations{expectCamera, expectAudio, expectSystemSound, screenCaptured};
    projectState_->setResolution(std::string(caseName(recordingQuality)));
    logger_.log("[RecordingController] Camera resolution " + std::to_string(rawValue(cameraResolution)));
    if (isScreenTake) {
        startBufferPoolStats();
    }

    TakeRecorders recorders;
    auto recorderParameters = [&](RecordingType type, Size renderSize, Resolution resolution, double fps,
                                  RecordingFailType failType) {
        FragmentRecorder::Parameters parameters;
        parameters.outputDirectory = takeFolder;
        parameters.type = type;
        parameters.projectState = projectState_;
        parameters.resolution = resolution;
        parameters.expectsAudio = false;
        parameters.projectService = deps_.projectService;
        parameters.masterClock = masterClock();
        parameters.updateTimer = elapsedTimeWriter();
        parameters.getRecordingState = recordingStateReader();
        parameters.renderSize = renderSize;
        parameters.fps = fps;
        std::weak_ptr<RecordingController> weak = weak_from_this();
        parameters.onError = [weak, session, failType](Error error,
                                                       std::optional<std::string> message) -> Task<void> {
            auto controller = weak.lock();
            if (!controller) {
                co_return;
            }
            RecordingFailure failure;
            failure.error = std::make_exception_ptr(std::move(error));
            failure.message = std::move(message);
            failure.type = failType;
            failure.session = session;
            co_await controller->handleFailure(std::move(failure));
        };
        return parameters;
    };

    // 7. Camera recorder.
    if (expectCamera) {
        if (cameraSpec) {
            projectState_->setCamera(cameraSpec);
        }
        if (!screenCaptured) {
            projectState_->setRenderSize(wholeSize(cameraSize));
        }
        auto parameters = recorderParameters(RecordingType::camera, cameraSize, cameraResolution, cameraFps,
                                             RecordingFailType::camera);
        parameters.supportsP3 = false;
        parameters.isRetina = true;
        recorders.camera = FragmentRecorder::make(std::move(parameters), deps_.recorderOptions);
        recorders_.camera = recorders.camera;
    }

    // 8. Screen recorder.
    if (recordsScreen) {
        const Size outputSize = fittedSize(recordingQuality, captureSize.width, captureSize.height);
        projectState_->setRenderSize(wholeSize(outputSize));
        const auto displaySpec = screen.displaySpec();
        const auto windowSpec = screen.windowSpec();
        const auto areaSpec = screen.areaSpec();
        if (displaySpec) {
            projectState_->setDisplay(displaySpec);
        }
        if (windowSpec) {
            projectState_->setWindow(windowSpec);
        }
        if (areaSpec) {
            projectState_->setArea(areaSpec);
        }
        logger_.log("[RecordingController] Screen resolution " + std::to_string(rawValue(recordingQuality)));
        auto parameters = recorderParameters(RecordingType::screen, outputSize, recordingQuality, 30,
                                             RecordingFailType::video);
        parameters.supportsP3 = screen.supportsP3();
        if (displaySpec) {
            parameters.isRetina = displaySpec->isRetina;
        } else if (windowSpec) {
            parameters.isRetina = windowSpec->isRetina;
        } else if (isRestart && areaSpec) {
            parameters.isRetina = areaSpec->isRetina;
        } else {
            parameters.isRetina = true;
        }
        parameters.videoFrameTransform =
            makeWindowAnnotationCompositor(captureSize.width, captureSize.height);
        recorders.screen = FragmentRecorder::make(std::move(parameters), deps_.recorderOptions);
        recorders_.screen = recorders.screen;
    }
    if (microphoneSpec) {
        projectState_->setMicrophone(microphoneSpec);
    }

    // 9 and 10. Audio recorders.
    if (expectAudio) {
        auto recorder = co_await makeMicrophoneRecorder(takeFolder, session);
        if (!isCurrent(session)) {
            co_return;
        }
        recorders.microphone = recorder;
        recorders_.microphone = recorder;
    }
    if (expectSystemSound) {
        auto recorder = co_await makeSystemSoundRecorder(takeFolder, session);
        if (!isCurrent(session)) {
            co_return;
        }
        recorders.systemSound = recorder;
        recorders_.systemSound = recorder;
    }

    // 11. Writers, in order; the first that fails stops the rest.
    std::exception_ptr startError;
    try {
        if (recorders.screen) {
            co_await recorders.screen->startWriting();
        }
        if (recorders.camera) {
            co_await recorders.camera->startWriting();
        }
        if (recorders.microphone) {
            co_await recorders.microphone->startWriting();
        }
        if (recorders.systemSound) {
            co_await recorders.systemSound->startWriting();
        }
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        co_await finishRecorders(recorders, "start failed");
        co_await cleanUpFailedStart(request.kind, session, startError);
        std::rethrow_exception(startError);
    }

    // 12. Sink and first frames.
    if (!isCurrent(session)) {
        co_await finishRecorders(recorders, "superseded");
        co_return;
    }
    if (deps_.sampleSink) {
        deps_.sampleSink->resetForNewTake();
    }
    updateSampleSinkSnapshot();
    resetFirstFrameState();
    if (isRestart) {
        screen.setSyntheticEmissionSuspended(false);
    }

    // 13. First frames.
    if (expectCamera) {
        co_await checkCameraEffects();
    }
    const auto missing =
        co_await awaitFirstFrames(screenCaptured, expectCamera, expectAudio, expectSystemSound);
    if (!missing.empty()) {
        const auto message = deps_.feedback->missingSourcesMessage(missing);
        co_await fail(failType(missing.front()), message);
        co_return;
    }

    // Stand down when a newer take replaced this one (its own recorders are finished, nothing else is
    // touched) or when a teardown claimed it (the teardown owns the recorders in the fields).
    auto stoodDown = [this, session, recorders]() -> Task<bool> {
        if (!isCurrent(session)) {
            co_await finishRecorders(recorders, "superseded");
            co_return true;
        }
        co_return co_await session->teardownStarted();
    };

    // 14 to 16. The count-in.
    if (co_await stoodDown()) {
        co_return;
    }
    if (!request.gate.hasPassed()) {
        std::exception_ptr waitError;
        try {
            co_await request.gate.wait();
        } catch (...) {
            waitError = std::current_exception();
        }
        if (waitError) {
            co_await finishRecorders(recorders, "start failed");
            co_await cleanUpFailedStart(request.kind, session, waitError);
            std::rethrow_exception(waitError);
        }
    }
    if (co_await stoodDown()) {
        co_return;
    }

    // 17. The widget shows the take recording; the selection goes.
    {
        auto state = deps_.recordingState;
        auto selection = deps_.selection;
        std::function<void()> show = [state, selection] {
            state->setSessionState(SessionState::recording(0));
            if (selection) {
                if (auto kind = selection->selectedKind()) {
                    selection->dismissSelection(*kind == CaptureKind::region);
                }
            }
        };
        co_await onMain(std::move(show));
    }

    // 18. The first frame composited after the count-in overlay went away.
    if (!isCameraTake) {
        co_await awaitCountInBarrier(screenCaptured);
    }

    // The recorders of this take, the take being still current and not torn down; otherwise steps 21 and 22.
    auto undoIfOvertaken = [this, session, recorders]() -> Task<bool> {
        if (!isCurrent(session)) {
            logger_.warning("[RecordingController] Superseded during go-live — standing down");
            co_await finishRecorders(recorders, "superseded");
            co_return true;
        }
        if (!co_await session->teardownStarted()) {
            co_return false;
        }
        logger_.warning("[RecordingController] Torn down during go-live — undoing");
        setRecording(false);
        stopHealthMonitors();
        updateSampleSinkSnapshot();
        auto state = deps_.recordingState;
        auto updater = deps_.updateManager;
        std::function<void()> undo = [state, updater] {
            if (updater) {
                updater->resumeAfterRecording();
            }
            state->setSessionState(SessionState::idle());
        };
        co_await onMain(std::move(undo));
        co_return true;
    };
    if (co_await undoIfOvertaken()) {
        co_return;
    }

    // 19. Anchor.
    auto clock = masterClock();
    clock->reset();
    const MediaTime anchor = clock->startTime();
    if (recorders.screen && (isScreenTake || screenCaptured)) {
        recorders.screen->startSession(anchor);
    }
    if (recorders.camera && expectCamera) {
        recorders.camera->startSession(anchor);
    }
    if (recorders.microphone && expectAudio) {
        recorders.microphone->startSession(anchor);
    }
    if (recorders.systemSound && expectSystemSound) {
        recorders.systemSound->startSession(anchor);
    }

    // 20. Live.
    if (isRestart) {
        setPaused(false);
        pauseDuration_ = MediaTime::zero();
        pauseTime_.reset();
    } else if (deps_.updateManager) {
        auto updater = deps_.updateManager;
        std::function<void()> pause = [updater] {
            updater->pauseForRecording();
        };
        co_await onMain(std::move(pause));
        if (co_await undoIfOvertaken()) {
            co_return;
        }
    }
    setRecording(true);
    updateSampleSinkSnapshot();
    co_await startPartsFlowWatchdog(session);

    // 21 and 22.
    if (co_await undoIfOvertaken()) {
        co_return;
    }

    // 23. Announce.
    {
        auto state = deps_.recordingState;
        std::function<void()> announce = [this, state, isRestart] {
            if (isRestart) {
                postMenuStateChanged(true);
                state->setSessionState(SessionState::recording(0));
                state->setPipelineActive(true);
            } else {
                state->setPipelineActive(true);
                postMenuStateChanged(true);
            }
        };
        co_await onMain(std::move(announce));
    }

    // 24. The upload engine uploads this recording's parts while it records.
    const auto project = projectState_->makeProjectJson();
    if (deps_.projectService) {
        co_await deps_.projectService->setRecording(true, project.uuid, project.recordingId);
    }

    // 25. Activity logs.
    if (!isCameraTake) {
        Size loggerSize = captureSize;
        if (isRestart) {
            auto state = deps_.recordingState;
            std::function<void()> read = [state, &loggerSize] {
                loggerSize = state->screenSize();
            };
            co_await onMain(std::move(read));
        }
        co_await startActivityLogging(takeFolder, loggerSize);
    }
}

Task<void> RecordingController::cleanUpFailedStart(StartKind kind,
                                                   std::shared_ptr<RecordingManagerState> session,
                                                   std::exception_ptr error) {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.error("[RecordingController] " + describeError(error));
    // A start that a newer take overtook gives back nothing shared: the assertion, the activity, the
    // recorders and the capture now belong to the newer take.
    if (!isCurrent(session)) {
        co_return;
    }
    sleepPreventer().allowSleep();
    if (kind == StartKind::screen) {
        co_await stopActivityLogging();
    }
    if (kind != StartKind::restart) {
        co_await resumeUpdates();
    }
    if (!isCurrent(session)) {
        co_return;
    }
    // The start finished its own recorders before this clean-up.
    recorders_ = {};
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
