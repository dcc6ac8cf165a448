// The start of a camera-only take: the camera, with the microphone when it runs, and no screen.

#include "core/model/ProjectState.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingController.h"

namespace qv {

Task<void> RecordingController::startCameraRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    recordingTask_.cancel();
    std::weak_ptr<RecordingController> weak = self;
    TaskHandle<void> task = spawn(underlying_, [weak]() -> Task<void> {
        auto controller = weak.lock();
        if (!controller) {
            co_return;
        }
        co_await controller->beginCameraRecording();
    });
    recordingTask_ = task;
    co_await task.value();
}

Task<void> RecordingController::beginCameraRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);

    // The opening runs before the first await, so everything of an earlier take that resumes later sees
    // itself superseded.
    const auto take = beginTake("Camera Recording");
    const std::optional<std::string> packageName = co_await openTakeProject(take);
    if (!packageName) {
        co_return;
    }
    const CountInGate gate(clock_, std::chrono::seconds(countInSeconds(defaults_)));
    std::exception_ptr cancelled;
    try {
        checkCancelled();
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        co_await cleanUpFailedStart(StartKind::camera, take, cancelled);
        std::rethrow_exception(cancelled);
    }

    // 9 and 10.
    co_await deps_.audioController->isRunning();
    const bool cameraRunning = co_await deps_.cameraController->isRunning();
    if (!cameraRunning) {
        logger_.error(
            "[RecordingController] Camera-only recording requested but camera session is not running — "
            "aborting");
        QuorviaLogger::remoteLogCapture(
            "[RecordingController] Camera-only start with no running camera session");
        RecordingFailure failure;
        failure.type = RecordingFailType::camera;
        failure.session = take->claim();
        co_await handleFailure(std::move(failure));
        co_return;
    }

    // 11.
    {
        auto state = deps_.recordingState;
        std::function<void()> waiting = [state] {
            state->setStartupWaitingOn({"camera"});
        };
        co_await onMain(std::move(waiting));
    }
    if (!take->isCurrent()) {
        co_return;
    }

    // 12 to 25: the camera output before the microphone's, a microphone that cannot be attached leaves the
    // take without audio, no screen, no composited-frame barrier and no activity logs.
    GoLiveRequest request{StartKind::camera, take, gate, *packageName, std::nullopt};
    co_await goLive(std::move(request));
}

} // namespace qv
