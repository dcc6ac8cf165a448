/*
 * Throws a take away, or makes sure that a take is down before the caller goes on. The session's
 * teardown claim decides who does the work: a cancelRecording that loses it stores the session in
 * lastGateRejectedSession_ and returns false. ensureStopped then waits for that session instead of
 * the current one, and finishes the teardown itself if the wait runs out.
 */
#include "widget/session/RecordingController.h"

#include "core/model/ProjectState.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"

namespace qv {

namespace {

constexpr Clock::Duration kEnsureStoppedPoll = std::chrono::milliseconds(500);
// 20 polls of 500 ms give the 10 seconds named in the log message of ensureStopped.
constexpr int kEnsureStoppedPolls = 20;

} // namespace

Task<bool> RecordingController::cancelRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Cancel requested");
    std::shared_ptr<RecordingManagerState> session = take_->claim();
    const bool claimed = co_await session->claimTeardown();
    onStrand_.check();
    if (!claimed) {
        logger_.log("[RecordingController] Cancel: teardown already in progress, returning");
        lastGateRejectedSession_ = session;
        co_return false;
    }

    QuorviaLogger::remoteLogBreadcrumb("RecordingController, cancel recording");
    stopHealthMonitors();
    recordingTask_.cancel();
    recordingTask_ = {};
    // A start still waiting for a first frame resumes and finds its take torn down.
    markAllFirstFramesReceived();

    // A take that never went live has only startup resources to release, and no project is deleted
    // here.
    if (!take_->isRecording()) {
        co_await releaseStartupResources(true, nullptr);
        co_await session->markTeardownCompleted();
        co_return true;
    }

    if (!co_await tearDownLiveTake(session, TakeEnding::cancel)) {
        co_return true;
    }

    // The ids are read before resetProject, because the deletions below still need them
    // afterwards.
    const ProjectJson project = projectState_->makeProjectJson();
    if (!project.uuid) {
        co_return true;
    }
    const std::string uuid = *project.uuid;
    const std::optional<std::string> recordingId = project.recordingId;
    const std::optional<std::string> packageName = project.packageName;
    co_await projectState_->resetProject();
    if (!deps_.projectService) {
        co_return true;
    }
    co_await deps_.projectService->deleteQueuedRecording(uuid);
    // Parts registered while the recorders finished are removed again with the files and the backend
    // recording.
    scheduleRecordingDeletion(uuid, recordingId, packageName);
    co_return true;
}

Task<void> RecordingController::ensureStopped() {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::shared_ptr<RecordingManagerState> session =
        lastGateRejectedSession_ ? lastGateRejectedSession_ : take_->claim();
    // Cleared at once, so that a later call looks at the current take again.
    lastGateRejectedSession_ = nullptr;
    if (!co_await session->teardownStarted()) {
        co_await stopRecording(false, nullptr);
        co_return;
    }
    for (int sleeps = 0; sleeps < kEnsureStoppedPolls; ++sleeps) {
        if (co_await session->teardownCompleted()) {
            co_return;
        }
        try {
            co_await sleepFor(clock_, kEnsureStoppedPoll);
        } catch (const CancellationError&) {
            co_return;
        }
    }
    QuorviaLogger::remoteLogCapture("[RecordingController] ensureStopped: teardown claimed but not completed "
                                    "after 10s — silencing the pipeline");
    // The wait may have outlived the take. Stopping the capture now would hit a newer one, hence
    // this check before the stop and another after it.
    if (!isCurrent(session)) {
        co_return;
    }
    if (deps_.screenCapture) {
        co_await deps_.screenCapture->stopCapturingScreen();
    }
    if (!isCurrent(session)) {
        co_return; // a newer take started while the capture stopped
    }
    setRecording(false);
    updateSampleSinkSnapshot();
    // Lets others that poll teardownCompleted on this session finish.
    co_await session->markTeardownCompleted();
}

} // namespace qv
