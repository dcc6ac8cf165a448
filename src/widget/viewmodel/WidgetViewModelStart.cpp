#include "widget/viewmodel/WidgetViewModel.h"

#include "core/foundation/Preferences.h"
#include "platform/async/Sleep.h"
#include "platform/base/Error.h"
#include "platform/capture/ShareableTargets.h"
#include "widget/session/CountInGate.h"

#include <exception>
#include <utility>

namespace qv {

namespace {

bool isRealDevice(const Device& device) {
    return device.id != Device::none.id;
}

} // namespace

void WidgetViewModel::markTakeStarted() {
    markInUse();
    recordingStartedAtInstant_ = clock_.continuousNow();
    recordingStartedAt.set(clock_.wallNow());
}

void WidgetViewModel::clearTakeStart() {
    recordingStartedAtInstant_.reset();
    recordingStartedAt.set(std::nullopt);
}

std::optional<Clock::Duration> WidgetViewModel::takeAge() const {
    if (recordingStartedAtInstant_) {
        return clock_.continuousNow() - *recordingStartedAtInstant_;
    }
    if (auto startedAt = recordingStartedAt.get()) {
        // A date written without its instant can only be measured on the wall clock.
        return std::chrono::duration_cast<Clock::Duration>(clock_.wallNow() - *startedAt);
    }
    return std::nullopt;
}

Task<void> WidgetViewModel::waitForPendingTeardown() {
    if (pendingTeardown_) {
        TaskHandle<void> teardown = *pendingTeardown_;
        try {
            co_await teardown.value();
        } catch (...) {
        }
    }
    pendingTeardown_.reset();
}

Task<void> WidgetViewModel::showRecordingStoppedAlert(std::string message) {
    Alert alert{"Recording stopped", std::move(message), Alert::Style::critical, {"OK"}};
    co_await alerts_.ask(std::move(alert));
}

Task<void> WidgetViewModel::beginCameraCapture() {
    markInUse();
    co_await waitForPendingTeardown();
    if (!isRealDevice(cameraController_->state().selectedDevice.get())) {
        co_await showRecordingStoppedAlert("You need to select a camera to continue");
        co_return;
    }
    const SelectedDevices wanted = selectedDevices();
    if (!devicesLive(wanted) && !co_await startSelectedDevices(wanted)) {
        co_return;
    }
    recordingState_->setSessionState(SessionState::recording(0));
    markTakeStarted();

    std::exception_ptr failure;
    try {
        co_await sleepFor(clock_, kCameraStartDelay);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        isRestarting.set(true);
        try {
            co_await recordingController_->startCameraRecording();
        } catch (...) {
            failure = std::current_exception();
        }
        isRestarting.set(false);
    }
    if (failure) {
        logger_.error("[WidgetVoewModel] Error beginCameraCapture " + describeError(failure));
        recordingState_->setSessionState(SessionState::idle());
        std::rethrow_exception(failure);
    }
}

Task<void> WidgetViewModel::beginCapture(CaptureKind kind) {
    markInUse();
    co_await waitForPendingTeardown();
    // Live devices pass without a wait; one that will not start is explained before anything is shown.
    const SelectedDevices wanted = selectedDevices();
    if (!devicesLive(wanted) && !co_await startSelectedDevices(wanted)) {
        co_return;
    }
    const bool hasCamera = isRealDevice(cameraController_->state().selectedDevice.get());
    const bool hasMicrophone = isRealDevice(audioController_->state().selectedDevice.get());
    recordingState_->setSessionState(SessionState::preparing());
    capturePipelineStarted_ = false;

    // The checks and their dialogs run while the user picks the target.
    auto preflight = spawn(mainExecutor_, [controller = recordingController_]() -> Task<bool> {
        co_return co_await controller->runPreflightChecks();
    });

    std::optional<CaptureSpec> spec;
    std::exception_ptr failure;
    try {
        spec.emplace(
            co_await targetPicker_->selectTarget(kind, hasCamera, hasMicrophone, audioLevelsProvider_));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        preflight.cancel();
        logger_.error("[WidgetViewModel] Error beginCapture " + describeError(failure));
        teardownCameraBurn();
        recordingState_->setSessionState(SessionState::idle());
        std::rethrow_exception(failure);
    }
    const Clock::ContinuousTime pickedAt = clock_.continuousNow();

    const bool allowed = co_await preflight.value();
    if (!allowed) {
        recordingState_->setSessionState(SessionState::idle());
        targetPicker_->dismissSelection(false);
        co_return;
    }
    // Cancelled or reset while the user picked or the checks ran.
    if (recordingState_->sessionState().kind != SessionState::Kind::preparing) {
        co_return;
    }
    if (countInSeconds(defaults_) == 0) {
        recordingState_->setSessionState(SessionState::recording(0));
    }
    markTakeStarted();
    const bool notCameraMode =
        savedRecordingType<RecordingDisplayType>(defaults_) != RecordingDisplayType::camera;
    if (isCameraBurnEnabled(notCameraMode)) {
        prepareCameraBurn(spec->target());
    }
    capturePipelineStarted_ = true;

    CaptureSpec picked = std::move(*spec);
    std::optional<Clock::ContinuousTime> countInStart = pickedAt;
    try {
        co_await recordingController_->startRecording(std::move(picked), countInStart);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger_.error("[WidgetViewModel] Error beginCapture " + describeError(failure));
        teardownCameraBurn();
        recordingState_->setSessionState(SessionState::idle());
        // No count-in or selection overlay may stay over an idle widget, and a late end of the count-in must
        // not act on a later take.
        targetPicker_->closeSelectOverlays();
        capturePipelineStarted_ = false;
        std::rethrow_exception(failure);
    }
    isRestarting.set(false);
}

Task<void> WidgetViewModel::instantDisplayCapture() {
    markInUse();
    recordingState_->setSessionState(SessionState::preparing());
    co_await waitForPendingTeardown();
    const SelectedDevices wanted = selectedDevices();
    if (!devicesLive(wanted) && !co_await startSelectedDevices(wanted)) {
        recordingState_->setSessionState(SessionState::idle());
        co_return;
    }
    const bool allowed = co_await recordingController_->runPreflightChecks();
    if (!allowed) {
        recordingState_->setSessionState(SessionState::idle());
        co_return;
    }
    recordingState_->setSessionState(SessionState::recording(0));
    markTakeStarted();
    if (isCameraBurnEnabled(true)) {
        prepareCameraBurn(std::nullopt);
    }

    const Point pointer = displays_->pointerLocation();
    co_await displays_->updateDisplayCache();
    std::optional<Display> display = co_await displays_->display(pointer);
    if (!display) {
        QuorviaLogger("DisplayManager")
            .log("[DisplayManager] No cached SCDisplay under the pointer — re-enumerating before giving up");
        co_await displays_->reenumerateDisplays(clock_.continuousNow());
        display = co_await displays_->display(pointer);
    }
    if (!display) {
        logger_.error("[WidgetViewModel] instantDisplayCapture: no display under the pointer, even after "
                      "re-enumerating");
        QuorviaLogger::remoteLogCapture(
            "[WidgetViewModel] instantDisplayCapture found no display under the pointer");
        teardownCameraBurn();
        recordingState_->setSessionState(SessionState::idle());
        clearTakeStart();
        co_await showRecordingStoppedAlert(
            "Quorvia couldn't identify the display under your pointer. If you've "
            "just connected or disconnected a display, try again.");
        co_return;
    }

    CaptureSpec spec(CaptureTarget::display(std::make_shared<const ShareableDisplay>(*display)),
                     std::nullopt);
    std::exception_ptr failure;
    try {
        co_await recordingController_->startRecording(std::move(spec));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        teardownCameraBurn();
        recordingState_->setSessionState(SessionState::idle());
        std::rethrow_exception(failure);
    }
    isRestarting.set(false);
}

} // namespace qv
