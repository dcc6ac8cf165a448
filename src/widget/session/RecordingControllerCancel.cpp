#include "widget/session/RecordingController.h"

#include "core/model/ProjectState.h"
#include "core/recording/SampleBufferPool.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"

namespace qv {

namespace {

constexpr Clock::Duration kEnsureStoppedPoll = std::chrono::milliseconds(500);
constexpr int kEnsureStoppedPolls = 20;

} // namespace

Task<bool> RecordingController::cancelRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Cancel requested");
    std::shared_ptr<RecordingManagerState> session = managerState_;
    const bool claimed = co_await session->claimTeardown();
    assertOnStrand();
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

    if (!isRecording_) {
        co_await releaseStartupResources(true, nullptr);
        co_await session->markTeardownCompleted();
        co_return true;
    }

    std::shared_ptr<RecordingUpdateGate> updateManager = deps_.updateManager;
    if (updateManager) {
        auto resumeUpdates = [updateManager] {
            updateManager->resumeAfterRecording();
        };
        co_await onMain(resumeUpdates);
    }
    assertOnStrand();
    bufferPoolStatsTask_.cancel();
    bufferPoolStatsTask_ = {};
    auto announce = [self] {
        self->postMenuStateChanged(false);
    };
    co_await onMain(announce);
    if (deps_.mouseLogging) {
        co_await deps_.mouseLogging->stop();
    }
    if (deps_.keyboardLogging) {
        co_await deps_.keyboardLogging->stop();
    }

    // A newer take that started meanwhile holds the sleep assertion, the activity and the recorders now.
    auto standDown = [&]() -> Task<bool> {
        const std::string line =
            "[RecordingController] Cancel teardown resumed after a new take started — standing down";
        logger_.log(line);
        QuorviaLogger::remoteLogCapture(line);
        co_await session->markTeardownCompleted();
        co_return true;
    };
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    sleepPreventer().allowSleep();
    recordingActivity_.reset();

    std::vector<std::shared_ptr<FragmentRecorder>> video{screenRecorder_, cameraRecorder_};
    std::vector<std::shared_ptr<AudioFragmentRecorder>> audio{audioRecorder_, systemSoundRecorder_};
    co_await finishRecorders(std::move(video), std::move(audio), "cancel");
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }

    setRecording(false);
    updateSampleSinkSnapshot();
    if (deps_.projectService) {
        co_await deps_.projectService->setRecording(false, std::nullopt, std::nullopt);
    }
    if (deps_.screenCapture) {
        co_await deps_.screenCapture->stopCapturingScreen();
    }
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }

    screenRecorder_.reset();
    cameraRecorder_.reset();
    audioRecorder_.reset();
    systemSoundRecorder_.reset();
    windowAnnotationCompositor_.set(nullptr);
    SampleBufferPool::shared().clearCaches();
    if (deps_.frameBridge) {
        deps_.frameBridge->finishFrameStreams();
        deps_.frameBridge->restartFrameStreams();
    }
    co_await session->markTeardownCompleted();
    assertOnStrand();
    pauseTime_.reset();
    pauseDuration_ = MediaTime::zero();
    setPaused(false);
    updateSampleSinkSnapshot();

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

void RecordingController::scheduleRecordingDeletion(std::string uuid, std::optional<std::string> recordingId,
                                                    std::optional<std::string> packageName) {
    std::weak_ptr<RecordingController> weak = weak_from_this();
    Clock* clock = &clock_;
    detach(mainExecutor_, [weak, clock, uuid, recordingId, packageName]() -> Task<void> {
        co_await sleepFor(*clock, kDiscardDeletionDelay);
        auto controller = weak.lock();
        if (!controller || !controller->deps_.projectService) {
            co_return;
        }
        std::shared_ptr<ProjectService> service = controller->deps_.projectService;
        controller.reset();
        co_await service->tryDeleteRecording(uuid, recordingId, packageName);
    });
}

Task<void> RecordingController::ensureStopped() {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::shared_ptr<RecordingManagerState> session =
        lastGateRejectedSession_ ? lastGateRejectedSession_ : managerState_;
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
    co_await session->markTeardownCompleted();
}

} // namespace qv
