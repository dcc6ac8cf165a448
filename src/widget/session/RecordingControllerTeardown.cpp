// What stop and cancel share: the teardown of a live take, the release of the take's recorders, and the
// delayed deletion of a recording that is discarded.

#include "core/foundation/Preferences.h"
#include "core/model/ProjectState.h"
#include "core/recording/RecorderShared.h"
#include "core/recording/SampleBufferPool.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Combinators.h"
#include "platform/async/Sleep.h"
#include "widget/session/RecordingController.h"

#include <utility>

namespace qv {

Task<void> RecordingController::finishRecorders(TakeRecorders recorders, std::string cause) {
    std::vector<Task<void>> finishes;
    auto add = [&](const auto& recorder) {
        if (recorder) {
            finishes.push_back(recorder->finishAssetWriter(cause));
        }
    };
    add(recorders.screen);
    add(recorders.camera);
    add(recorders.microphone);
    add(recorders.systemSound);
    if (!finishes.empty()) {
        co_await whenAll(std::move(finishes));
    }
}

RecordingController::TakeRecorders RecordingController::releaseRecorders() {
    onStrand_.check();
    TakeRecorders released = std::exchange(recorders_, {});
    windowAnnotationCompositor_.set(nullptr);
    SampleBufferPool::shared().clearCaches();
    if (deps_.frameBridge) {
        deps_.frameBridge->finishFrameStreams();
        deps_.frameBridge->restartFrameStreams();
    }
    return released;
}

Task<void> RecordingController::resumeUpdates() {
    if (std::shared_ptr<RecordingUpdateGate> updater = deps_.updateManager) {
        // Named: a lambda made into a function inside the await would be destroyed twice (g++ 12).
        std::function<void()> resume = [updater] {
            updater->resumeAfterRecording();
        };
        co_await onMain(std::move(resume));
    }
}

Task<bool> RecordingController::tearDownLiveTake(std::shared_ptr<RecordingManagerState> session,
                                                 TakeEnding ending) {
    onStrand_.check();
    const bool stopping = ending == TakeEnding::stop;
    // A newer take that started meanwhile holds the sleep assertion, the activity, the recorders and the
    // capture now.
    auto standDown = [&]() -> Task<bool> {
        const std::string line = std::string("[RecordingController] ") + (stopping ? "Stop" : "Cancel") +
                                 " teardown resumed after a new take started — standing down";
        logger_.log(line);
        QuorviaLogger::remoteLogCapture(line);
        co_await session->markTeardownCompleted();
        co_return false;
    };
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }

    // Without suspending.
    TakeRecorders recorders = recorders_;
    stopHealthMonitors();
    // A start still waiting for a first frame resumes and finds its take torn down.
    markAllFirstFramesReceived();
    sleepPreventer().allowSleep();
    recordingActivity_.reset();

    co_await stopActivityLogging();
    if (stopping && isEventLoggingEnabled(defaults_)) {
        recorderShared_->addSideFile("mouse_activity.csv", "metadata");
        recorderShared_->addSideFile("keyboard_activity.csv", "metadata");
    }
    co_await resumeUpdates();
    onStrand_.check();
    bufferPoolStatsTask_.cancel();
    bufferPoolStatsTask_ = {};
    std::function<void()> announce = [this] {
        postMenuStateChanged(false);
    };
    co_await onMain(std::move(announce));

    // The recorders finish together; every later exit has them finished.
    co_await finishRecorders(std::move(recorders), stopping ? "stop" : "cancel");
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    if (stopping) {
        co_await projectState_->save();
        if (!isCurrent(session)) {
            co_return co_await standDown();
        }
    }
    setRecording(false);
    updateSampleSinkSnapshot();
    if (deps_.projectService) {
        co_await deps_.projectService->setRecording(false, std::nullopt, std::nullopt);
    }
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    if (deps_.screenCapture) {
        co_await deps_.screenCapture->stopCapturingScreen();
    }
    if (!isCurrent(session)) {
        co_return co_await standDown();
    }
    releaseRecorders();

    co_await session->markTeardownCompleted();
    onStrand_.check();
    pauseTime_.reset();
    pauseDuration_ = MediaTime::zero();
    setPaused(false);
    updateSampleSinkSnapshot();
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

} // namespace qv
