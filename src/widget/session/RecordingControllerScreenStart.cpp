// The start of a screen take: a whole display, one window or a drawn area.

#include "core/model/ProjectState.h"
#include "platform/async/Hop.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingController.h"

namespace qv {

namespace {

// A stream that ends in error fails the take it was started for, as a screen failure.
RecordingScreenCapture::OnStreamTerminated failingTake(std::weak_ptr<RecordingController> weak,
                                                       std::shared_ptr<RecordingManagerState> session) {
    return [weak, session](std::exception_ptr error, std::optional<std::string> message) -> Task<void> {
        auto controller = weak.lock();
        if (!controller) {
            co_return;
        }
        RecordingFailure failure;
        failure.error = error;
        failure.message = std::move(message);
        failure.type = RecordingFailType::screen;
        failure.session = session;
        co_await controller->handleFailure(std::move(failure));
    };
}

} // namespace

Task<void> RecordingController::startRecording(CaptureSpec spec,
                                               std::optional<Clock::ContinuousTime> countInStart) {
    auto self = shared_from_this();
    co_await hop(executor_);

    // The opening runs before the first await, so everything of an earlier take that resumes later sees
    // itself superseded.
    const auto take = beginTake("Screen Recording");
    const std::optional<std::string> packageName = co_await openTakeProject(take);
    if (!packageName) {
        co_return;
    }
    const CountInGate gate(clock_, std::chrono::seconds(countInSeconds(defaults_)), countInStart);
    previousSpec_ = spec;

    // 10 to 12.
    const bool cameraRunning = co_await deps_.cameraController->isRunning();
    const auto keepsCameraSeparate = defaults_.boolValue("recordCameraSeparately");
    const bool burnAnchored = cameraRunning && keepsCameraSeparate && !*keepsCameraSeparate;
    auto& screen = *deps_.screenCapture;
    std::exception_ptr prepareError;
    try {
        co_await screen.prepareCapture(spec.target(), burnAnchored);
    } catch (...) {
        prepareError = std::current_exception();
    }
    if (prepareError) {
        co_await cleanUpFailedStart(StartKind::screen, take, prepareError);
        std::rethrow_exception(prepareError);
    }
    const bool supportsP3 = screen.isMainDisplayP3();

    // 13 and 14.
    {
        auto state = deps_.recordingState;
        std::function<void()> waiting = [state] {
            state->setStartupWaitingOn({"screen"});
        };
        co_await onMain(std::move(waiting));
    }
    RecordingScreenCapture::OnStreamTerminated onStreamTerminated =
        failingTake(weak_from_this(), take->claim());
    co_await screen.startCapturingScreen(std::move(onStreamTerminated), supportsP3);

    // 15. A stop or cancel ended the capture while it started, or the screen controller gave up: the one who
    // ended it owns the teardown.
    if (!screen.isRunning()) {
        logger_.log("[RecordingController] Screen capture cancelled during startup, aborting recording");
        co_return;
    }
    if (!take->isCurrent()) {
        co_return;
    }

    // 16.
    GoLiveRequest request{StartKind::screen, take, gate, *packageName, spec};
    co_await goLive(std::move(request));
}

} // namespace qv
