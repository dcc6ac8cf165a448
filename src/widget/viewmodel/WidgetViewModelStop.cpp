#include "widget/viewmodel/WidgetViewModel.h"

#include <exception>
#include <utility>

namespace qv {

Task<void> WidgetViewModel::stopCapture() {
    // A take's age is read on the continuous clock, so a wall clock set back or forward never turns a long
    // take into a cancelled one.
    const auto age = takeAge();
    if (age && *age >= Clock::Duration::zero() && *age < kAutoCancelAge) {
        logger_.log("[WidgetViewModel] stopCapture under 3s — auto-cancelling");
        clearTakeStart();
        co_await cancelCapture();
        co_await releaseDeviceSubscriptions();
        scheduleDeferredCleanup();
        co_return;
    }

    clearTakeStart();
    isPaused.set(false);
    isStopping.set(true);
    co_await endTake(
        recordingController_->stopRecording(),
        "[WidgetViewModel] stopCapture: teardown already in progress — waiting for it to complete");
    co_await releaseDeviceSubscriptions();
    scheduleDeferredCleanup();
    isStopping.set(false);
}

void WidgetViewModel::scheduleDeferredCleanup() {
    std::weak_ptr<WidgetViewModel> weak = weak_from_this();
    clock_.scheduleAfter(kDeferredCleanupDelay, [weak, executor = mainExecutor_.ref()] {
        executor.post([weak] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            detach(self->mainExecutor_, [weak]() -> Task<void> {
                if (auto model = weak.lock()) {
                    co_await model->cleanup();
                }
            });
            if (auto dismiss = self->dismissPanel.get()) {
                dismiss();
            }
        });
    });
}

Task<void> WidgetViewModel::cancelCapture() {
    invalidateRestartTimer();
    clearTakeStart();
    isPaused.set(false);
    isRestarting.set(false);
    co_await endTake(
        recordingController_->cancelRecording(),
        "[WidgetViewModel] cancelCapure: teardown already in progress — waiting for it to complete");
}

Task<void> WidgetViewModel::endTake(Task<bool> teardown, std::string refusedMessage) {
    closeAnnotationOverlays();
    // The controller tears a take down once; whoever came second waits for that teardown to finish.
    const bool tornDown = co_await std::move(teardown);
    if (!tornDown) {
        logger_.log(refusedMessage);
        co_await recordingController_->ensureStopped();
    }
    recordingState_->setSessionState(SessionState::idle());
    targetPicker_->closeSelectOverlays();
    teardownCameraBurn();
}

Task<void> WidgetViewModel::resetToIdle() {
    isPaused.set(false);
    closeAnnotationOverlays();
    teardownCameraBurn();
    recordingState_->setSessionState(SessionState::idle());
    targetPicker_->closeSelectOverlays();
    co_return;
}

Task<void> WidgetViewModel::pauseCapture() {
    co_await recordingController_->pauseRecording();
    isPaused.set(true);
    postTransportEvent("paused");
}

Task<void> WidgetViewModel::resumeCapture() {
    co_await recordingController_->resumeRecording();
    isPaused.set(false);
    postTransportEvent("resumed");
}

Task<void> WidgetViewModel::restartCapture() {
    if (isRestarting.get()) {
        co_return;
    }
    isRestarting.set(true);
    postTransportEvent("restarting");
    std::exception_ptr failure;
    try {
        co_await recordingController_->restartRecording();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        isRestarting.set(false);
        std::rethrow_exception(failure);
    }
    isPaused.set(false);
    markTakeStarted();
    postTransportEvent("live");
    isRestarting.set(false);
}

void WidgetViewModel::postTransportEvent(const std::string& event) {
    notificationCenter_.post(WidgetNotification::recordingTransportChanged, {{"event", event}}, nullptr);
}

} // namespace qv
