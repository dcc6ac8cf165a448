#include "widget/session/RecordingController.h"

#include "core/model/ProjectState.h"
#include "platform/async/Hop.h"
#include "platform/base/Error.h"

namespace qv {

Task<void> RecordingController::restartRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Restart requested");
    const CountInGate gate(clock_, std::chrono::seconds(countInSeconds(defaults_)));
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, restart recording");
    if (!isRecording_) {
        co_return;
    }
    // Two restarts of one take would build two sets of recorders on one session, one of them never finished.
    if (isRestarting_) {
        logger_.log("[RecordingController] Restart already in progress, ignoring");
        co_return;
    }
    isRestarting_ = true;
    struct RestartingFlag {
        bool& flag;
        ~RestartingFlag() { flag = false; }
    } restarting{isRestarting_};

    // The pipeline pauses while the recorders are replaced; the capture keeps running.
    const std::shared_ptr<RecordingManagerState> session = managerState_;
    pauseTime_ = masterClock()->elapsed();
    setPaused(true);
    updateSampleSinkSnapshot();
    RecordingScreenCapture* screen = deps_.screenCapture.get();
    if (screen) {
        screen->setSyntheticEmissionSuspended(true);
    }
    // Every way out gives the heartbeat frames back (go-live does so once the new take's sink is reset).
    struct EmissionResume {
        RecordingScreenCapture* screen;
        ~EmissionResume() {
            if (screen) {
                screen->setSyntheticEmissionSuspended(false);
            }
        }
    } emissionResume{screen};

    co_await finishRecorders(recorders_, "restart");
    co_await stopActivityLogging();
    const ProjectJson previous = projectState_->makeProjectJson();
    co_await projectState_->save();

    // A stop, cancel or failure that claimed the take while its recorders finished owns it now, and a newer
    // take owns the controller: neither's recorders or project may be replaced.
    bool overtaken = !isCurrent(session);
    if (!overtaken) {
        overtaken = co_await session->teardownStarted();
    }
    if (overtaken) {
        logger_.log("[RecordingController] Restart resumed after the take ended — standing down");
        co_return;
    }
    releaseRecorders();
    updateSampleSinkSnapshot();
    expectations_ = RecordingExpectations{};

    const std::string packageName = co_await projectState_->createProject();
    logger_.log("[RecordingController] project created " + packageName);
    if (!isCurrent(session)) {
        co_return;
    }
    // The new project is a new recording: its elapsed times and its backend creation are its own.
    ++takeNumber_;
    recordingCreationRequested_ = false;

    std::exception_ptr startError;
    try {
        GoLiveRequest request{StartKind::restart, session, gate, packageName, previousSpec_};
        co_await goLive(std::move(request));
    } catch (...) {
        startError = std::current_exception();
    }
    if (startError) {
        // A take left recording nothing, with no time ticks and no watchdog verdict, would run forever: end
        // it through the failure path, which tears it down and tells the user.
        RecordingFailure failure;
        failure.error = startError;
        failure.message = describeError(startError);
        failure.type = RecordingFailType::video;
        failure.session = session;
        co_await handleFailure(std::move(failure));
        std::rethrow_exception(startError);
    }

    // Only a restart that went live replaces the previous take; one that failed or stood down leaves it
    // whole.
    bool live = isCurrent(session) && isRecording_ && !isPaused_;
    if (live) {
        live = !co_await session->teardownStarted();
    }
    if (live && previous.uuid) {
        scheduleRecordingDeletion(*previous.uuid, previous.recordingId, previous.packageName);
    }
}

} // namespace qv
