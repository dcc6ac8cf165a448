/*
 * Pauses and resumes a running take by handing it the master clock's elapsed time and publishing
 * the result; requests that do not fit the current state are logged and dropped.
 */
#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

namespace qv {

Task<void> RecordingController::pauseRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Pause requested");
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, pause");
    // A running pause keeps its start.
    if (!take_->isRecording() || take_->isPaused()) {
        co_return;
    }
    take_->pause(masterClock()->elapsed());
    publishTakeState();
}

Task<void> RecordingController::resumeRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    logger_.log("[RecordingController] Resume requested");
    QuorviaLogger::remoteLogBreadcrumb("RecordingController, resume");
    if (!take_->isRecording() || !take_->isPaused()) {
        co_return;
    }
    // Must read the same clock as the pause: 10 s and 14 s then bound a 4 s gap.
    take_->resume(masterClock()->elapsed());
    publishTakeState();
}

} // namespace qv
