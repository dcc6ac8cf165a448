// What stop and cancel share: the teardown of a live take, the release of the take's recorders, and the
// delayed deletion of a recording that is discarded.

#include "core/foundation/Preferences.h"
#include "core/model/ProjectState.h"
#include "core/recording/MasterClock.h"
#include "core/recording/RecorderShared.h"
#include "core/recording/SampleBufferPool.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Combinators.h"
#include "platform/async/Continuation.h"
#include "platform/async/Sleep.h"
#include "widget/session/RecordingController.h"

#include <atomic>
#include <utility>
#include <vector>

namespace qv {

TakeRecorders RecordingController::releaseRecorders() {
    onStrand_.check();
    TakeRecorders released = take_->releaseRecorders();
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
    // Holding the claim, the teardown has one question after each await: a newer take that started meanwhile
    // holds the sleep assertion, the activity, the recorders and the capture now.
    const std::shared_ptr<Take> take = takeOf(session);
    if (!take) {
        co_return co_await standDownTeardown(session, ending);
    }

    // The take ends now: nothing captured from here on joins it, however soon it arrives.
    const TakeRecorders recorders = take->recorders();
    const MediaTime end = MasterClock::hostTimeNow(clock_);
    co_await releaseLiveHolds(ending, end);

    // The recorders finish together; every later exit has them finished.
    if (stopping && deps_.sampleSink) {
        co_await finishAtTakeEnd(recorders, end);
    } else {
        co_await finishRecorders(recorders, stopping ? "stop" : "cancel");
    }
    if (!take->isCurrent()) {
        co_return co_await standDownTeardown(session, ending);
    }
    if (stopping) {
        co_await projectState_->save();
        if (!take->isCurrent()) {
            co_return co_await standDownTeardown(session, ending);
        }
    }
    setRecording(false);
    updateSampleSinkSnapshot();
    if (deps_.projectService) {
        co_await deps_.projectService->setRecording(false, std::nullopt, std::nullopt);
    }
    if (!take->isCurrent()) {
        co_return co_await standDownTeardown(session, ending);
    }
    if (deps_.screenCapture) {
        co_await deps_.screenCapture->stopCapturingScreen();
    }
    if (!take->isCurrent()) {
        co_return co_await standDownTeardown(session, ending);
    }
    releaseRecorders();

    co_await take->markTeardownCompleted();
    onStrand_.check();
    take->clearPause();
    publishTakeState();
    co_return true;
}

Task<void> RecordingController::releaseLiveHolds(TakeEnding ending, MediaTime end) {
    const bool stopping = ending == TakeEnding::stop;
    if (stopping && deps_.sampleSink) {
        deps_.sampleSink->endTakeAt(end);
    }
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
}

// The pictures' encoders have frames in flight to flush, which takes a while: they begin at once, and the
// sound's recorders, which flush little, follow once the sound has caught up with the end.
Task<void> RecordingController::finishAtTakeEnd(TakeRecorders recorders, MediaTime end) {
    deps_.sampleSink->closePictures();
    std::vector<Task<void>> finishes;
    finishes.push_back(finishRecorders({recorders.screen, recorders.camera, nullptr, nullptr}, "stop"));
    finishes.push_back(
        finishSoundOnceCaughtUp({nullptr, nullptr, recorders.microphone, recorders.systemSound}, end));
    co_await whenAll(std::move(finishes));
    onStrand_.check();
}

Task<void> RecordingController::finishSoundOnceCaughtUp(TakeRecorders sound, MediaTime end) {
    co_await awaitSoundCatchUp(end);
    co_await finishRecorders(std::move(sound), "stop");
}

// The sound captured until the end arrives after it: a microphone that delivers in blocks hands the last one
// over up to a block later. The recorders take it before they finish.
Task<void> RecordingController::awaitSoundCatchUp(MediaTime end) {
    RecordingSampleRouting& sink = *deps_.sampleSink;
    while (!sink.microphoneCaughtUp(end) && !isCancelled()) {
        // The sink wakes the stop as the sound that reaches the end comes in; the poll is for a microphone
        // that stopped delivering, whose sound never does.
        Clock::TimerId poll = 0;
        auto wait = [this, &sink, &poll, end](Continuation<void> woken) {
            auto wake = [woken, once = std::make_shared<std::atomic<bool>>(false)] {
                if (!once->exchange(true)) {
                    woken.resume();
                }
            };
            poll = clock_.scheduleAfter(kSoundCatchUpPoll, wake);
            sink.whenMicrophoneCaughtUp(end, wake);
        };
        co_await withContinuation<void>(wait, "RecordingController.awaitSoundCatchUp");
        clock_.cancelTimer(poll);
    }
    onStrand_.check();
}

Task<bool> RecordingController::standDownTeardown(std::shared_ptr<RecordingManagerState> session,
                                                  TakeEnding ending) {
    const std::string line = std::string("[RecordingController] ") +
                             (ending == TakeEnding::stop ? "Stop" : "Cancel") +
                             " teardown resumed after a new take started — standing down";
    logger_.log(line);
    QuorviaLogger::remoteLogCapture(line);
    co_await session->markTeardownCompleted();
    co_return false;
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
