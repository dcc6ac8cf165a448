// The record actions of the status menu and the global shortcuts, the workspace list, the cancel question,
// and what happens when the camera or the microphone disappears during a take.

#include "widget/viewmodel/WidgetViewModel.h"

#include "core/api/APIService.h"
#include "core/foundation/Preferences.h"
#include "coreui/WindowID.h"
#include "platform/async/Continuation.h"
#include "platform/async/Sleep.h"
#include "platform/base/Error.h"

#include <QWidget>

namespace qv {
namespace {

/// How long, and how often, a take paused for a lost microphone looks for another running one.
constexpr int kFallbackAttempts = 30;
constexpr Clock::Duration kFallbackPollInterval = std::chrono::milliseconds(100);
constexpr double kBumpVolume = 0.5;

/// Resumes the awaiting task on a later turn of `executor`, even when it already runs there.
struct NextTurn {
    Executor& executor;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        executor.post([handle] { detail::resumeInline(handle); });
    }
    void await_resume() const noexcept {}
};

} // namespace

// ---- shared by the alerts of the view model ----

void WidgetViewModel::playBump() {
    if (playSound_) {
        playSound_("bump", "wav", kBumpVolume);
    }
}

Task<void> WidgetViewModel::nextMainTurn() {
    NextTurn turn{mainExecutor_};
    co_await turn;
}

Task<int> WidgetViewModel::presentAlert(Alert alert, WidgetWindow* sheetHost) {
    QWidget* sheetParent = sheetHost ? sheetHost->window() : nullptr;
    // Not AlertPresenter::ask: a question stays up until the user answers it, whatever happens to the task
    // that asked (an observer replaced by a newer one must not answer for the user).
    AlertPresenter& alerts = alerts_;
    auto start = [&](Continuation<int> continuation) {
        alerts.present(alert, sheetParent, [continuation](int response) { continuation.resume(response); });
    };
    co_return co_await withContinuation<int>(start, "WidgetViewModel.presentAlert");
}

Task<void> WidgetViewModel::carryOut(std::function<Task<void>(std::shared_ptr<WidgetViewModel>)> action) {
    // In a task of its own on the main executor, so the answer is carried out in full even when the asking
    // task is cancelled meanwhile; its failure is dropped.
    auto handle =
        spawn(mainExecutor_, [self = shared_from_this(), action = std::move(action)]() -> Task<void> {
            try {
                co_await action(self);
            } catch (...) {
            }
        });
    co_await handle.value();
}

// ---- record actions ----

Task<void>
WidgetViewModel::runRecordAction(std::function<Task<void>(std::shared_ptr<WidgetViewModel>)> start) {
    if (recordingState().sessionState().kind == SessionState::Kind::recording || isRequesting.get()) {
        co_return;
    }
    isRequesting.set(true);
    if (isSelectionWindowOpen()) {
        isRequesting.set(false);
        co_return;
    }
    // A take started from elsewhere (a shortcut, the status menu) while the widget window is closed, after a
    // take or for the settings window, needs the window back: it carries the take's controls.
    if (!widgetWindow_->window() && reopenWidgetWindow_) {
        reopenWidgetWindow_();
    }
    hideWindow(WindowID::main);
    focusWindow(WindowID::main);
    auto self = shared_from_this();
    try {
        // The take is for the devices the widget shows now: one the set-up fails to start and gives up on
        // still stops it.
        const SelectedDevices wanted = selectedDevices();
        co_await setup();
        if (!devicesLive(wanted) && !co_await startSelectedDevices(wanted)) {
            isRequesting.set(false);
            co_return;
        }
        co_await start(self);
    } catch (...) {
        isRequesting.set(false);
        throw;
    }
    isRequesting.set(false);
}

Task<void> WidgetViewModel::recordWindow() {
    co_await runRecordAction(
        [](std::shared_ptr<WidgetViewModel> self) { return self->beginCapture(CaptureKind::window); });
}

Task<void> WidgetViewModel::recordArea() {
    co_await runRecordAction(
        [](std::shared_ptr<WidgetViewModel> self) { return self->beginCapture(CaptureKind::region); });
}

Task<void> WidgetViewModel::recordInstant() {
    co_await runRecordAction(
        [](std::shared_ptr<WidgetViewModel> self) { return self->instantDisplayCapture(); });
}

Task<void> WidgetViewModel::recordDisplay() {
    co_await runRecordAction(
        [](std::shared_ptr<WidgetViewModel> self) { return self->beginCapture(CaptureKind::display); });
}

// ---- workspaces ----

Task<void> WidgetViewModel::fetchWorkspace() {
    if (!apiService_) {
        co_return;
    }
    if (const auto last = lastWorkspaceCheck.get()) {
        // A wall clock set back makes the age negative: that is no reason to skip refreshing until it
        // catches up.
        const auto age = clock_.wallNow() - *last;
        if (age >= Clock::Duration::zero() && age < kDifferenceCheck) {
            co_return;
        }
    }
    WorkspaceContainer container;
    try {
        container = co_await apiService_->fetchQuorviaWorkspaces();
    } catch (const std::exception& error) {
        logger_.error("[WidgetViewModel] fetchWorkspace " + describeError(error));
        co_return;
    }
    lastWorkspaceCheck.set(clock_.wallNow());
    workspaceMenuItems.assign(container.Workspaces);

    const auto& list = container.Workspaces;
    const auto saved = savedWorkspace<Workspace>(defaults_);
    if (list.empty()) {
        if (saved) {
            clearSavedWorkspace(defaults_);
        }
        co_return;
    }
    const Workspace* chosen = &list.front();
    if (saved) {
        const auto match = std::find_if(
            list.begin(), list.end(), [&](const Workspace& workspace) { return workspace.id == saved->id; });
        if (match != list.end()) {
            chosen = &*match;
        }
    }
    saveWorkspace(*chosen, defaults_);
}

// ---- the cancel question ----

Task<bool> WidgetViewModel::confirmCancel(WidgetWindow* asking) {
    co_return co_await showCancelAlert(asking);
}

Task<bool> WidgetViewModel::showCancelAlert(WidgetWindow* asking) {
    co_await nextMainTurn();
    Alert alert{"Cancel Requested",
                "Are you sure you want to cancel this recording?",
                Alert::Style::critical,
                {"Yes, cancel", "No, continue recording"}};
    WidgetWindow* host = widgetWindow_->window() ? widgetWindow_.get() : asking;
    const int answer = co_await presentAlert(std::move(alert), host);
    co_return answer == kAlertFirstButtonReturn;
}

// ---- lost devices ----

Task<void> WidgetViewModel::handleCameraDisconnected(std::string name) {
    logger_.error("[WidgetViewModel] Camera '" + name + "' disconnected mid-recording — stopping the take");
    QuorviaLogger::remoteLogCapture(
        "[WidgetViewModel] Camera disconnected mid-recording — stopping the take");
    try {
        co_await stopCapture();
    } catch (...) {
        // the user is told below either way
    }
    playBump();
    Alert alert{"Camera Disconnected",
                name +
                    " was disconnected, so the recording was stopped rather than carrying on without it.\n\n"
                    "Everything recorded up to that point has been saved. Reconnect the camera and start a "
                    "new recording to continue.",
                Alert::Style::critical,
                {"OK"}};
    co_await presentAlert(std::move(alert), nullptr);
}

Task<void> WidgetViewModel::handleMicrophoneDisconnected(std::string name) {
    if (!isPaused.get()) {
        try {
            co_await pauseCapture();
        } catch (...) {
        }
    }
    AudioState& audio = audioController_->state();
    std::optional<Device> fallback;
    for (int attempt = 0; attempt < kFallbackAttempts && !fallback; ++attempt) {
        try {
            co_await sleepFor(clock_, kFallbackPollInterval);
        } catch (const CancellationError&) {
        }
        const Device selected = audio.selectedDevice.get();
        if (audio.isRunning.get() && selected.id != Device::none.id) {
            fallback = selected;
        }
    }
    co_await showMicDisconnectedChoice(std::move(name), std::move(fallback));
}

Task<void> WidgetViewModel::showMicDisconnectedChoice(std::string disconnectedName,
                                                      std::optional<Device> fallbackDevice) {
    co_await nextMainTurn();
    Alert alert;
    alert.style = Alert::Style::critical;
    alert.messageText = "Microphone Disconnected";
    if (fallbackDevice) {
        alert.informativeText = disconnectedName + " was disconnected. We've switched to " +
                                fallbackDevice->name + ". Would you like to resume recording?";
        alert.buttons = {"Resume Recording", "Stop Recording"};
    } else {
        alert.informativeText = disconnectedName + " was disconnected and no other microphone is available.";
        alert.buttons = {"Continue Without Audio", "Stop Recording"};
    }
    playBump();
    const int answer = co_await presentAlert(std::move(alert), widgetWindow_.get());
    const bool hasFallback = fallbackDevice.has_value();
    co_await carryOut([answer, hasFallback](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
        if (answer != kAlertFirstButtonReturn) {
            co_await self->stopCapture();
            co_return;
        }
        if (!hasFallback) {
            co_await self->resumeCapture();
            co_return;
        }
        if (co_await self->recordingController_->reconnectAudio()) {
            co_await self->resumeCapture();
        } else {
            self->logger_.error("[WidgetViewModel] Failed to reconnect audio after mic switch");
            co_await self->stopCapture();
        }
    });
}

} // namespace qv
