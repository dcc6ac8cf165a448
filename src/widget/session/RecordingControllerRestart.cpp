#include "widget/session/RecordingController.h"

#include "core/model/ProjectState.h"
#include "platform/async/Hop.h"
#include "platform/base/Error.h"

namespace qv {

namespace {

// Every way out of a restart gives the heartbeat frames back (go-live does so once the new recording's sink
// is reset).
struct EmissionResume {
    RecordingScreenCapture* screen;
    ~EmissionResume() {
        if (screen) {
            screen->setSyntheticEmissionSuspended(false);
        }
    }
};

// Every way out of a restart lets the next one run.
struct RestartHold {
    Take& take;
    ~RestartHold() { take.endRestart(); }
};

} // namespace

Task<void> RecordingController::restartRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Restart requested");
    const CountInGate gate(clock_, std::chrono::seconds(countInSeconds(defaults_)));
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, restart recording");
    const std::shared_ptr<Take> take = take_;
    if (!take->isRecording()) {
        co_return;
    }
    // Two restarts of one take would build two sets of recorders on one session, one of them never finished.
    if (!take->beginRestart()) {
        logger_.log("[RecordingController] Restart already in progress, ignoring");
        co_return;
    }
    const RestartHold restarting{*take};

    // The pipeline pauses while the recorders are replaced; the capture keeps running.
    take->pause(masterClock()->elapsed());
    publishTakeState();
    RecordingScreenCapture* screen = deps_.screenCapture.get();
    if (screen) {
        screen->setSyntheticEmissionSuspended(true);
    }
    const EmissionResume emissionResume{screen};

    const std::optional<ProjectJson> previous = co_await closeRecordingForRestart(take);
    if (!previous) {
        co_return;
    }
    const std::string packageName = co_await projectState_->createProject();
    logger_.log("[RecordingController] project created " + packageName);
    if (!take->isCurrent()) {
        co_return;
    }
    // The new project is a new recording: its elapsed times and its backend creation are its own.
    ++takeNumber_;
    recordingCreationRequested_ = false;

    GoLiveRequest request{StartKind::restart, take, gate, packageName, previousSpec_};
    co_await goLiveAgain(std::move(request));

    // Only a restart that went live replaces the previous recording; one that failed or stood down leaves
    // it whole.
    bool live = take->isCurrent() && take->isRecording() && !take->isPaused();
    if (live) {
        live = !co_await take->teardownStarted();
    }
    if (live && previous->uuid) {
        scheduleRecordingDeletion(*previous->uuid, previous->recordingId, previous->packageName);
    }
}

Task<void> RecordingController::goLiveAgain(GoLiveRequest request) {
    const std::shared_ptr<RecordingManagerState> session = request.take->claim();
    std::exception_ptr startError;
    try {
        co_await goLive(std::move(request));
    } catch (...) {
        startError = std::current_exception();
    }
    if (!startError) {
        co_return;
    }
    // A take left recording nothing, with no time ticks and no watchdog verdict, would run forever: end it
    // through the failure path, which tears it down and tells the user.
    RecordingFailure failure;
    failure.error = startError;
    failure.message = describeError(startError);
    failure.type = RecordingFailType::video;
    failure.session = session;
    co_await handleFailure(std::move(failure));
    std::rethrow_exception(startError);
}

Task<std::optional<ProjectJson>> RecordingController::closeRecordingForRestart(std::shared_ptr<Take> take) {
    co_await finishRecorders(take->recorders(), "restart");
    co_await stopActivityLogging();
    ProjectJson previous = projectState_->makeProjectJson();
    co_await projectState_->save();

    // A stop, cancel or failure that claimed the take while its recorders finished owns it now, and a newer
    // take owns the controller: neither's recorders or project may be replaced.
    if (co_await take->standing() != TakeStanding::current) {
        logger_.log("[RecordingController] Restart resumed after the take ended — standing down");
        co_return std::nullopt;
    }
    releaseRecorders();
    updateSampleSinkSnapshot();
    expectations_ = RecordingExpectations{};
    co_return previous;
}

} // namespace qv
