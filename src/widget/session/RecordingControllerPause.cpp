#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

namespace qv {

Task<void> RecordingController::pauseRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Pause requested");
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, pause");
    // A running pause keeps its start.
    if (!isRecording_ || isPaused_) {
        co_return;
    }
    pauseTime_ = masterClock()->elapsed();
    setPaused(true);
    updateSampleSinkSnapshot();
}

Task<void> RecordingController::resumeRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Resume requested");
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, resume");
    if (!isRecording_ || !isPaused_) {
        co_return;
    }
    if (pauseTime_) {
        const MediaTime before = pauseDuration_.isValid() ? pauseDuration_ : MediaTime::zero();
        pauseDuration_ = before + (masterClock()->elapsed() - *pauseTime_);
    }
    pauseTime_.reset();
    setPaused(false);
    updateSampleSinkSnapshot();
}

} // namespace qv
