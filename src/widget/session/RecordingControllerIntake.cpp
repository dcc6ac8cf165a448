/*
 * Ties what happens around a take to the controller: camera output wiring, elapsed-time ticks,
 * sleep and thermal notices, capture errors, microphone levels and project timestamps. Each
 * coroutine here first holds the controller through shared_from_this and hops to executor_, so
 * take state is read there and the object outlives its own awaits. setUpMonitoring connects the
 * tick stream and the two notification observers to their handlers. Sleep leads to a stop, and a
 * capture error during recording leads to handleFailure, while thermal changes are only logged.
 */
#include "widget/session/RecordingController.h"

#include "core/foundation/DeviceCapabilities.h"
#include "core/model/ProjectState.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Hop.h"
#include "platform/base/Error.h"
#include "platform/capture/CaptureSession.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "platform/media/PixelBuffer.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/capture/PowerMeterOptimized.h"

#include <algorithm>
#include <limits>

namespace qv {

namespace {

// Compares pointers, so only the very same output object counts as attached. The session is
// dereferenced unchecked; callers must rule out null first. Keeping the list in a local makes
// begin and end refer to one container.
bool isAttached(const std::shared_ptr<CaptureSession>& session,
                const std::shared_ptr<CaptureDataOutput>& output) {
    const auto outputs = session->outputs();
    return std::find(outputs.begin(), outputs.end(), output) != outputs.end();
}

} // namespace

// Either repairs the attachment of the output the camera already holds, or builds a new output,
// tries to attach it and hands it to the camera. Without a camera it does nothing.
Task<void> RecordingController::ensureCameraOutput() {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::shared_ptr<CameraControllerProtocol> camera = deps_.cameraController;
    if (!camera) {
        co_return;
    }
    std::shared_ptr<CaptureVideoDataOutput> output = co_await camera->cameraOutput();
    std::shared_ptr<CaptureSession> session = co_await camera->captureSession();
    if (output) {
        // An output the session refused earlier (or a session replaced since) would never deliver: every
        // camera take would then fail at the first-frame barrier with no trace of why. Attach it again.
        if (session && !isAttached(session, output)) {
            // The commit below sits after both branches, so the configuration opened here is
            // closed whether the session accepts or refuses the output.
            session->beginConfiguration();
            if (session->canAddOutput(output)) {
                session->addOutput(output);
                if (deps_.frameBridge) {
                    deps_.frameBridge->attachCameraOutput(*output);
                }
                logger_.log("[RecordingController] Camera output re-attached to the camera session");
            } else {
                logger_.warning("[RecordingController] Camera session still refuses the camera output");
            }
            session->commitConfiguration();
        }
        co_return;
    }

    output = std::make_shared<CaptureVideoDataOutput>();
    // This is 8-bit 4:2:0 video, which takes 3/2 bytes per pixel. The frame size computed at the
    // end relies on that ratio, so the two must change together.
    output->setVideoPixelFormat(fourCharCode("420v"));
    if (session) {
        session->beginConfiguration();
        if (session->canAddOutput(output)) {
            session->addOutput(output);
            if (deps_.frameBridge) {
                deps_.frameBridge->attachCameraOutput(*output);
            }
            output->setAlwaysDiscardsLateVideoFrames(true);
        } else {
            logger_.warning("[RecordingController] Camera session cannot add the camera output — it will be "
                            "attached again on the next request");
        }
        session->commitConfiguration();
        co_await camera->reapplyDJIWorkaround();
    }
    // Stored even when the session refused it or there was no session. The next call then finds
    // this output and takes the re-attach path above instead of building another one.
    co_await camera->setCameraOutput(output);

    const std::optional<std::int32_t> width = co_await camera->cameraWidth();
    const std::optional<std::int32_t> height = co_await camera->cameraHeight();
    if (width && height && deps_.frameBridge) {
        // 64-bit arithmetic: two 32-bit sides cannot overflow it.
        const std::int64_t frameBytes = static_cast<std::int64_t>(*width) * *height * 3 / 2;
        deps_.frameBridge->updateCameraQueueDepth(frameBytes);
    }
}

// Can be called again: the tick consumer is replaced, while each observer is registered only if
// its member is still empty.
Task<void> RecordingController::setUpMonitoring() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (projectState_) {
        projectState_->setDelegate(self);
    }

    // Cancelled before its replacement starts, so that a repeated call does not leave two loops
    // competing for ticks.
    timeConsumerTask_.cancel();
    std::weak_ptr<RecordingController> weak = self;
    // The loop works on its own copy of the stream handle, so it needs no strong reference to the
    // controller while it waits for a tick.
    AsyncStream<ElapsedTick> stream = timeStream_;
    timeConsumerTask_ = spawn(underlying_, [weak, stream]() mutable -> Task<void> {
        if (weak.expired()) {
            co_return;
        }
        while (std::optional<ElapsedTick> tick = co_await stream.next()) {
            // Locked anew for each tick and released at the end of the iteration, so the wait for
            // the next tick does not keep the controller alive. Awaiting the handler keeps ticks
            // in order, one at a time.
            auto controller = weak.lock();
            if (!controller) {
                co_return;
            }
            co_await controller->consumeElapsedTime(*tick);
        }
    });

    Executor* underlying = &underlying_;
    if (!systemWillSleepObserver_) {
        NotificationCenter& workspace =
            deps_.workspaceCenter ? *deps_.workspaceCenter : workspaceNotificationCenter();
        systemWillSleepObserver_ = workspace.addObserver(
            std::string(kWorkspaceWillSleepNotification), [weak, underlying](const Notification&) {
                // The observer callback is a plain function and cannot await, so it starts a
                // detached task; the handler then hops to executor_ itself.
                detachWeak(*underlying, weak,
                           [](std::shared_ptr<RecordingController> controller) -> Task<void> {
                               co_await controller->handleSystemSleep();
                           });
            });
    }
    if (!thermalStateObserver_) {
        thermalStateObserver_ = notificationCenter_.addObserver(
            kThermalStateDidChangeNotification, [weak, underlying](const Notification&) {
                detachWeak(*underlying, weak,
                           [](std::shared_ptr<RecordingController> controller) -> Task<void> {
                               co_await controller->handleThermalStateChange();
                           });
            });
    }
}

// Asks for the thermal state now instead of taking it from the notification, so a late notice acts
// on the current value. Outside a recording it is ignored.
Task<void> RecordingController::handleThermalStateChange() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (!take_->isRecording()) {
        co_return;
    }
    // An injected source must use the same numbers as DeviceCapabilities, because the switch below
    // works on the raw integer.
    const int state =
        deps_.thermalState ? deps_.thermalState() : static_cast<int>(DeviceCapabilities::thermalState());
    switch (state) {
    case 0:
    case 1:
        // The flag limits the message to one per recovery: for states 2, 1, 0 it is logged at 1
        // and cleared, and 0 then passes silently.
        if (thermalWasElevated_) {
            thermalWasElevated_ = false;
            logger_.log("[RecordingController] thermal recovered to " +
                        DeviceCapabilities::thermalStateName(state) + " during recording");
        }
        break;
    case 2:
        thermalWasElevated_ = true;
        // Past a passive trip point the kernel slows the processor down.
        logger_.warning("[RecordingController] thermal=serious during recording — the processor is being "
                        "throttled; raised risk of dropped frames / stream termination");
        QuorviaLogger::remoteLogBreadcrumb("[RecordingController] thermal=serious during recording");
        break;
    case 3: {
        thermalWasElevated_ = true;
        // At a hot or critical trip point the kernel suspends or powers the machine off.
        const std::string line = "[RecordingController] thermal=critical during recording — high risk of the "
                                 "system suspending or shutting down, which ends the capture";
        logger_.error(line);
        QuorviaLogger::remoteLogCapture(line);
        break;
    }
    default:
        break;
    }
}

Task<void> RecordingController::handleSystemSleep() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (!take_->isRecording()) {
        co_return;
    }
    logger_.log("[RecordingController] System will sleep — stopping recording to preserve data");
    QuorviaLogger::remoteLogCapture("[RecordingController] System will sleep — auto-stopping recording");
    // False means that another operation already claimed the teardown. Waiting for that one keeps
    // this handler from returning while the take is still being closed.
    if (!co_await stopRecording(false, nullptr)) {
        co_await ensureStopped();
    }
}

// Turns the error into text, reports it with the thermal state, and passes it on as a screen
// failure only while a take is recording.
Task<void> RecordingController::handleCaptureEngineError(std::exception_ptr error,
                                                         bool screenPermissionLost) {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::string description = "unknown error";
    std::string domain = "n/a";
    std::string code = "0";
    // An exception_ptr can only be examined by rethrowing it. The Error handler comes first so
    // that domain and code are kept even if that type derives from std::exception. A null pointer
    // or a foreign type leaves the defaults set above.
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const Error& platformError) {
        description = platformError.description();
        domain = platformError.domain();
        code = std::to_string(platformError.code());
    } catch (const std::exception& other) {
        description = other.what();
    } catch (...) {
    }
    const std::string thermal = DeviceCapabilities::thermalStateName(
        deps_.thermalState ? deps_.thermalState() : static_cast<int>(DeviceCapabilities::thermalState()));
    // The capture layer has no error-code table of its own: every stream error is named by its domain and
    // code.
    QuorviaLogger::remoteLogCapture("[CaptureEngine] Screen failed with error: " + description +
                                    " (domain: " + domain + ", code: " + code +
                                    ", sck=n/a, thermal=" + thermal +
                                    ", permissionLost=" + (screenPermissionLost ? "true" : "false") + ")");
    // Checked after the report, so an error that arrives once the take has ended is still recorded
    // but starts no teardown.
    if (!take_->isRecording()) {
        QuorviaLogger::remoteLogCapture("[CaptureEngine] Error received but not recording, ignoring");
        co_return;
    }
    RecordingFailure failure;
    failure.error = error;
    failure.message = description;
    failure.type = FailType::screen;
    failure.screenPermissionLost = screenPermissionLost;
    co_await handleFailure(std::move(failure));
}

// The buffer is taken by value because the coroutine still needs it after the hop, when the
// caller's copy may be gone.
Task<void> RecordingController::processMicMetering(SampleBuffer buffer) {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::shared_ptr<AudioControllerProtocol> audio = deps_.audioController;
    if (!audio) {
        co_return;
    }
    std::shared_ptr<AudioLevelsProvider> provider = audio->audioLevelsProvider();
    if (!provider) {
        co_return;
    }
    // These defaults are also what is shown when there is no power meter.
    AudioLevels levels;
    if (std::optional<PcmBuffer> pcm = makePCMBuffer(buffer)) {
        std::shared_ptr<AudioLevelProvider> meter = co_await audio->powerMeter();
        if (meter) {
            meter->process(*pcm);
            levels = meter->level();
        }
    }
    // A buffer that cannot be read shows silence rather than the last reading.
    auto show = [provider, levels] {
        provider->update(levels.level, levels.peakLevel);
    };
    co_await onMain(show);
}

Task<void> RecordingController::projectStateDidSetTimestamp() {
    auto self = shared_from_this();
    co_await hop(executor_);
    // The flag is tested first, so once creation was requested no further project JSON is built.
    // Nothing is awaited between this test and setting the flag, so two interleaved stamps cannot
    // both get through.
    if (recordingCreationRequested_ || !expectations_.isSatisfied(projectState_->makeProjectJson())) {
        co_return;
    }
    // One creation request per take: later stamps (a stream the take did not expect) must not create the
    // backend recording again.
    recordingCreationRequested_ = true;
    std::weak_ptr<RecordingController> weak = self;
    // Detached, so the stamp does not wait for the backend.
    detachWeak(underlying_, weak, [](std::shared_ptr<RecordingController> controller) -> Task<void> {
        std::shared_ptr<ProjectService> service = controller->deps_.projectService;
        std::shared_ptr<ProjectState> state = controller->projectState_;
        // The service and state are copied out first; dropping this reference then lets the
        // controller go away while the request is still running.
        controller.reset();
        if (service) {
            co_await service->createRecording(state);
        }
    });
}

} // namespace qv
