// The three watchers of a take's devices: the microphone that delivers no sound, and the camera and
// microphone states with their errors and disconnect reports.

#include "widget/viewmodel/WidgetViewModel.h"

#include "platform/async/Cancellation.h"
#include "platform/async/Continuation.h"
#include "platform/async/Sleep.h"
#include "platform/desktop/URLOpener.h"

#include <atomic>

namespace qv {
namespace {

constexpr Clock::Duration kFailedAudioPollInterval = std::chrono::milliseconds(100);
constexpr const char* kCameraPrivacyPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
constexpr const char* kMicrophonePrivacyPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

using Registrar = std::function<std::vector<ObserverToken>(std::function<void()> changed)>;

/// Suspends until one of the observations `observe` registers reports a change, or throws CancellationError
/// when the task is cancelled first.
Task<void> nextChange(Registrar observe) {
    std::vector<ObserverToken> tokens;
    CancellationRegistration registration;
    const CancellationToken cancellation = currentCancellationToken();
    auto start = [&](Continuation<void> continuation) {
        auto once = std::make_shared<std::atomic<bool>>(false);
        tokens = observe([continuation, once] {
            if (!once->exchange(true)) {
                continuation.resume();
            }
        });
        registration = cancellation.onCancel([continuation, once] {
            if (!once->exchange(true)) {
                continuation.resumeThrowing(CancellationError("device state observation cancelled"));
            }
        });
    };
    co_await withContinuation<void>(start, "WidgetViewModel.nextChange");
}

template <class T> ObserverToken onChange(Observable<T>& value, const std::function<void()>& changed) {
    return value.observe([changed](const T&) { changed(); });
}

/// Whether the model's take counts as running for the device observers.
bool takeIsRunning(WidgetViewModel& model) {
    return model.recordingState().sessionState().kind == SessionState::Kind::recording ||
           model.isPaused.get();
}

bool openSettingsPane(const std::string& url) {
    // The opener refuses what this desktop cannot open (the platform's privacy panes are logged as
    // unavailable); nothing goes through a shell.
    return URLOpener::shared().open(url);
}

} // namespace

// ---- installing ----

void WidgetViewModel::setupFailedAudioObserver() {
    if (failedAudioObserver_) {
        failedAudioObserver_->cancel();
    }
    failedAudioObserver_ = spawn(mainExecutor_, failedAudioObserverBody(weak_from_this()));
}

void WidgetViewModel::setupCameraStateObserver() {
    if (cameraStateObserver_) {
        cameraStateObserver_->cancel();
    }
    cameraStateObserver_ = spawn(mainExecutor_, cameraStateObserverBody(weak_from_this()));
}

void WidgetViewModel::setupAudioStateObserver() {
    if (audioStateObserver_) {
        audioStateObserver_->cancel();
    }
    audioStateObserver_ = spawn(mainExecutor_, audioStateObserverBody(weak_from_this()));
}

// ---- the microphone that delivers no sound ----

Task<void> WidgetViewModel::failedAudioObserverBody(std::weak_ptr<WidgetViewModel> weak) {
    // The bodies hold the model weakly between their turns, so a released model is not kept alive by its
    // own watchers: its teardown cancels them.
    auto first = weak.lock();
    if (!first || isCancelled()) {
        co_return;
    }
    const auto controller = first->recordingController_;
    Clock& clock = first->clock_;
    first.reset();

    bool previous = false;
    for (;;) {
        const bool current = controller->failedToDetectAudio();
        if (current && !previous) {
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            co_await controller->pauseRecording();
            self->isPaused.set(true);
            self->postTransportEvent("paused");
            co_await self->showAudioChoice();
        }
        try {
            co_await sleepFor(clock, kFailedAudioPollInterval);
        } catch (const CancellationError&) {
        }
        if (isCancelled()) {
            co_return;
        }
        previous = current;
    }
}

Task<void> WidgetViewModel::showAudioChoice() {
    co_await nextMainTurn();
    Alert alert{"Audio Warning",
                "We didn't detect any audio from your Microphone",
                Alert::Style::critical,
                {"Continue Anyway", "Cancel"}};
    playBump();
    const int answer = co_await presentAlert(std::move(alert), widgetWindow());
    co_await carryOut([answer](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
        if (answer == kAlertFirstButtonReturn) {
            co_await self->resumeCapture();
        } else {
            co_await self->cancelCapture();
        }
    });
}

// ---- camera and microphone states ----

Task<void> WidgetViewModel::cameraStateObserverBody(std::weak_ptr<WidgetViewModel> weak) {
    auto first = weak.lock();
    if (!first) {
        co_return;
    }
    const auto controller = first->cameraController_;
    Executor& main = first->mainExecutor_;
    first.reset();
    CameraState& state = controller->state();
    Registrar observe = [&state](std::function<void()> changed) {
        std::vector<ObserverToken> tokens;
        tokens.push_back(onChange(state.error, changed));
        return tokens;
    };
    while (!isCancelled()) {
        co_await nextChange(observe);
        if (isCancelled()) {
            co_return;
        }
        detachWeak(main, weak, [controller](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
            co_await self->handleCameraStateChange(controller);
        });
    }
}

Task<void> WidgetViewModel::handleCameraStateChange(std::shared_ptr<CameraControllerProtocol> controller) {
    CameraState& state = controller->state();
    const auto name = state.disconnectedDeviceName.get();
    const bool wasCapturing = state.disconnectedDeviceWasCapturing.get();
    const bool stop = name && wasCapturing && takeIsRunning(*this);
    state.disconnectedDeviceName.set(std::nullopt);
    state.disconnectedDeviceWasCapturing.set(false);
    if (stop) {
        state.error.set(std::nullopt);
        co_await handleCameraDisconnected(*name);
        co_return;
    }
    if (const auto error = state.error.get()) {
        co_await showCameraErrorAlert(*error);
        state.error.set(std::nullopt);
    }
}

Task<void> WidgetViewModel::audioStateObserverBody(std::weak_ptr<WidgetViewModel> weak) {
    auto first = weak.lock();
    if (!first) {
        co_return;
    }
    const auto controller = first->audioController_;
    Executor& main = first->mainExecutor_;
    first.reset();
    AudioState& state = controller->state();
    Registrar observe = [&state](std::function<void()> changed) {
        std::vector<ObserverToken> tokens;
        tokens.push_back(onChange(state.error, changed));
        tokens.push_back(onChange(state.disconnectedDeviceName, changed));
        return tokens;
    };
    while (!isCancelled()) {
        co_await nextChange(observe);
        if (isCancelled()) {
            co_return;
        }
        detachWeak(main, weak, [controller](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
            co_await self->handleAudioStateChange(controller);
        });
    }
}

Task<void> WidgetViewModel::handleAudioStateChange(std::shared_ptr<AudioControllerProtocol> controller) {
    AudioState& state = controller->state();
    if (const auto name = state.disconnectedDeviceName.get(); name && takeIsRunning(*this)) {
        state.disconnectedDeviceName.set(std::nullopt);
        state.error.set(std::nullopt);
        co_await handleMicrophoneDisconnected(*name);
        co_return;
    }
    if (const auto error = state.error.get()) {
        state.disconnectedDeviceName.set(std::nullopt);
        state.error.set(std::nullopt);
        if (error->kind() != AudioError::Kind::deviceDisconnected) {
            co_await showMicrophoneErrorAlert(*error);
        }
    }
}

// ---- error alerts ----

Task<void> WidgetViewModel::showCameraErrorAlert(CameraError error) {
    const bool permission = error.kind() == CameraError::Kind::permissionDenied;
    Alert alert{error.title(), error.errorDescription(), Alert::Style::critical, {"OK"}};
    if (permission) {
        alert.buttons.push_back("Open Settings");
    }
    const int answer = co_await presentAlert(std::move(alert), nullptr);
    if (permission && answer == kAlertSecondButtonReturn) {
        openSettingsPane(kCameraPrivacyPane);
    }
}

Task<void> WidgetViewModel::showMicrophoneErrorAlert(AudioError error) {
    const bool permission = error.kind() == AudioError::Kind::permissionDenied;
    Alert alert{error.title(), error.errorDescription(), Alert::Style::critical, {"OK"}};
    if (permission) {
        alert.buttons.push_back("Open Settings");
    }
    const int answer = co_await presentAlert(std::move(alert), nullptr);
    if (permission && answer == kAlertSecondButtonReturn) {
        openSettingsPane(kMicrophonePrivacyPane);
    }
}

} // namespace qv
