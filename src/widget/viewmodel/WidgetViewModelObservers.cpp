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

/// Observes every one of `values`, calling `changed` on any change.
template <class... T>
std::vector<ObserverToken> onAnyChange(const std::function<void()>& changed, Observable<T>&... values) {
    std::vector<ObserverToken> tokens;
    (tokens.push_back(values.observe([changed](const T&) { changed(); })), ...);
    return tokens;
}

/// After every change `observe` reports, runs `react` for the model in a turn of its own on `main`, until the
/// task is cancelled. The model is held weakly between changes, so a released model is not kept alive by its
/// own watchers: its teardown cancels them.
Task<void> reactToChanges(Executor& main, std::weak_ptr<WidgetViewModel> weak, Registrar observe,
                          std::function<Task<void>(std::shared_ptr<WidgetViewModel>)> react) {
    while (!isCancelled()) {
        co_await nextChange(observe);
        if (isCancelled()) {
            co_return;
        }
        detachWeak(main, weak, react);
    }
}

/// Cancels the watcher in `slot`, if any, and starts `body` in its place.
void replaceWatcher(std::optional<TaskHandle<void>>& slot, Executor& executor, Task<void> body) {
    if (slot) {
        slot->cancel();
    }
    slot = spawn(executor, std::move(body));
}

/// Whether a refused permission's alert offers its settings pane: only where the desktop can open one. No
/// desktop here has the platform's privacy panes, so the alert offers only what works, as the screen's does.
template <class Error> bool offersSettings(const Error& error, const std::string& pane) {
    return error.kind() == Error::Kind::permissionDenied &&
           URLOpener::shared().check(pane) == URLOpener::Verdict::open;
}

/// The alert for a device error; a refused permission also offers the settings pane `pane` when it opens.
template <class Error> Alert deviceErrorAlert(const Error& error, const std::string& pane) {
    Alert alert{error.title(), error.errorDescription(), Alert::Style::critical, {"OK"}};
    if (offersSettings(error, pane)) {
        alert.buttons.push_back("Open Settings");
    }
    return alert;
}

template <class Error> bool opensSettings(const Error& error, const std::string& pane, int answer) {
    return offersSettings(error, pane) && answer == kAlertSecondButtonReturn;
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
    replaceWatcher(failedAudioObserver_, mainExecutor_, failedAudioObserverBody(weak_from_this()));
}

void WidgetViewModel::setupCameraStateObserver() {
    replaceWatcher(cameraStateObserver_, mainExecutor_, cameraStateObserverBody(weak_from_this()));
}

void WidgetViewModel::setupAudioStateObserver() {
    replaceWatcher(audioStateObserver_, mainExecutor_, audioStateObserverBody(weak_from_this()));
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
    const std::shared_ptr<RecordingState> recording = first->sharedRecordingState();
    Clock& clock = first->clock_;
    first.reset();
    // The flag moves only while a take is under way (the sink reads the microphone then, and clears the flag
    // as a take begins): between takes the watcher waits for the session to change instead of polling.
    Registrar sessionChanges = [recording](std::function<void()> changed) {
        std::vector<ObserverToken> tokens;
        tokens.push_back(recording->observeSessionState([changed](const SessionState&) { changed(); }));
        return tokens;
    };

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
            if (recording->sessionState().kind == SessionState::Kind::idle) {
                co_await nextChange(sessionChanges);
            } else {
                co_await sleepFor(clock, kFailedAudioPollInterval);
            }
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
    const int answer = co_await presentAlert(std::move(alert), widgetWindow_.get());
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
    Registrar observe = [controller](std::function<void()> changed) {
        return onAnyChange(changed, controller->state().error);
    };
    auto react = [controller](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
        co_await self->handleCameraStateChange(controller);
    };
    co_await reactToChanges(main, std::move(weak), std::move(observe), std::move(react));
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
    Registrar observe = [controller](std::function<void()> changed) {
        return onAnyChange(changed, controller->state().error, controller->state().disconnectedDeviceName);
    };
    auto react = [controller](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
        co_await self->handleAudioStateChange(controller);
    };
    co_await reactToChanges(main, std::move(weak), std::move(observe), std::move(react));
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
    Alert alert = deviceErrorAlert(error, kCameraPrivacyPane);
    const int answer = co_await presentAlert(std::move(alert), nullptr);
    if (opensSettings(error, kCameraPrivacyPane, answer)) {
        openSettingsPane(kCameraPrivacyPane);
    }
}

Task<void> WidgetViewModel::showMicrophoneErrorAlert(AudioError error) {
    Alert alert = deviceErrorAlert(error, kMicrophonePrivacyPane);
    const int answer = co_await presentAlert(std::move(alert), nullptr);
    if (opensSettings(error, kMicrophonePrivacyPane, answer)) {
        openSettingsPane(kMicrophonePrivacyPane);
    }
}

// ---- privacy panes ----

void WidgetViewModel::openCameraPrivacySettings() {
    openSettingsPane(kCameraPrivacyPane);
}

void WidgetViewModel::openMicrophonePrivacySettings() {
    openSettingsPane(kMicrophonePrivacyPane);
}

} // namespace qv
