/*
 * Builds the recording alerts, shows them and turns the pressed button into a decision. Every
 * question passes through presentAlert, which moves to the main thread, builds the alert there and
 * awaits `ask_`; cancellation is reported apart from the button. Links leave through `open_`. Both
 * are replaceable functions, so the logic does not depend on a real window or browser.
 */
#include "widget/session/RecordingAlerts.h"

#include "core/foundation/Globals.h"
#include "coreui/WindowID.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/desktop/URLOpener.h"

namespace qv {

Alert makeScreenPermissionAlert() {
    Alert alert;
    alert.messageText = "Quorvia needs permission to record your screen";
    alert.informativeText =
        "The X server isn't currently letting Quorvia record your screen, so the recording didn't start.\n\n"
        "This usually means Quorvia can't connect to the display — the X server was restarted, or its access "
        "control (xhost, the X authority file) no longer lets Quorvia in. Check that the display is running "
        "and that Quorvia may connect to it, then start the recording again.";
    alert.style = Alert::Style::critical;
    // No settings pane grants this here, so there is nothing to open.
    alert.buttons = {"OK"};
    return alert;
}

// The order of the buttons fixes their response codes, and showRecordingWarning relies on it:
// "Learn More" must stay third, "Continue Anyway" first.
Alert makeRecordingWarningAlert(const std::string& message, const std::optional<std::string>& learnMoreURL) {
    Alert alert;
    alert.messageText = "Recording Warning";
    alert.informativeText = message;
    alert.style = Alert::Style::critical;
    alert.buttons = {"Continue Anyway", "Cancel"};
    if (learnMoreURL) {
        alert.buttons.push_back("Learn More");
    }
    return alert;
}

RecordingAlerts::RecordingAlerts(AlertPresenter* presenter, URLOpen open, HostWindow hostWindow)
    : open_(std::move(open)), hostWindow_(std::move(hostWindow)) {
    if (!open_) {
        open_ = [](const std::string& url) {
            URLOpener::shared().open(url);
        };
    }
    // Must be settled before `ask_` is built below, because that closure takes its own copy of
    // `hostWindow_`.
    if (!hostWindow_) {
        hostWindow_ = [] {
            return findWindow(WindowID::main);
        };
    }
    // A sheet on the widget window when there is one, else modal to the application.
    ask_ = [presenter, host = hostWindow_](Alert alert) -> Task<int> {
        // The shared presenter is looked up at each question, not at construction. A presenter
        // passed in is held as a bare pointer and must outlive this object.
        AlertPresenter& shown = presenter ? *presenter : AlertPresenter::shared();
        // The host is asked for again with each alert, so a window opened or closed since
        // construction is taken into account.
        co_return co_await shown.ask(std::move(alert), host());
    };
}

// Nothing is filled in here, so both functions must be callable.
RecordingAlerts::RecordingAlerts(Ask ask, URLOpen open) : ask_(std::move(ask)), open_(std::move(open)) {}

// Cancellation is checked before the hop, after it and once the answer is in, since it can arrive
// during either wait.
Task<AlertAnswer> RecordingAlerts::presentAlert(std::function<Alert()> builder) {
    if (isCancelled()) {
        co_return AlertAnswer{kAlertCancelledReturn, true};
    }
    co_await onMain();
    // Cancelled on the way: show nothing.
    if (isCancelled()) {
        co_return AlertAnswer{kAlertCancelledReturn, true};
    }
    Alert alert = builder();
    const int response = co_await ask_(std::move(alert));
    // A button pressed in a task that has been cancelled is discarded, so the caller never acts on
    // it.
    if (isCancelled()) {
        co_return AlertAnswer{kAlertCancelledReturn, true};
    }
    co_return AlertAnswer{response, false};
}

Task<bool> RecordingAlerts::showRecordingWarning(std::string message,
                                                 std::optional<std::string> learnMoreURL) {
    // Captures copies, because the link is needed again after the alert has closed.
    auto builder = [message, learnMoreURL] {
        return makeRecordingWarningAlert(message, learnMoreURL);
    };
    const AlertAnswer answer = co_await presentAlert(builder);
    if (answer.cancelled) {
        co_return false;
    }
    // Reading the article does not start the take; the user has to start the recording again.
    if (learnMoreURL && answer.response == kAlertThirdButtonReturn) {
        co_await onMain();
        openURL(*learnMoreURL);
        co_return false;
    }
    // "Cancel" and any unexpected response count as a refusal.
    co_return answer.response == kAlertFirstButtonReturn;
}

void RecordingAlerts::handleFailureAlertResponse(int response, bool openSettings, bool learnMore) {
    if (response != kAlertSecondButtonReturn) {
        return;
    }
    // With both flags set, the settings win and the article is not opened.
    if (openSettings) {
        openScreenRecordingSettings();
    } else if (learnMore) {
        openURL(std::string(Globals::recordingsStopHelpURL));
    }
}

void RecordingAlerts::openScreenRecordingSettings() {
    openURL(std::string(kScreenRecordingSettingsURL));
}

// Settings, help and "Learn More" links all come through here, so a replaced opener sees each of
// them.
void RecordingAlerts::openURL(const std::string& url) {
    open_(url);
}

} // namespace qv
