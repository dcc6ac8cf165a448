#pragma once

#include "platform/async/Task.h"
#include "platform/ui/AlertPresenter.h"

#include <functional>
#include <optional>
#include <string>

namespace qv {

/// The answer of one presentation: the button's response (1000, 1001, 1002; 0 when ended by a cancellation)
/// and whether the waiting task was cancelled.
struct AlertAnswer {
    int response = kAlertCancelledReturn;
    bool cancelled = false;
    friend bool operator==(const AlertAnswer&, const AlertAnswer&) = default;
};

/// The screen-recording permission alert (the X display cannot be reached): "OK" (1000) only.
Alert makeScreenPermissionAlert();
/// The pre-flight warning: "Continue Anyway" (1000), "Cancel" (1001) and, with a link, "Learn More" (1002).
Alert makeRecordingWarningAlert(const std::string& message, const std::optional<std::string>& learnMoreURL);

/// The questions the recording controller asks the user, shown through one presenter: as a sheet on the
/// widget window when it exists, else modal to the application. A task cancelled while it waits closes the
/// alert and gets (0, cancelled).
class RecordingAlerts {
public:
    static constexpr std::string_view kScreenRecordingSettingsURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

    using URLOpen = std::function<void(const std::string& url)>;
    using HostWindow = std::function<QWidget*()>;
    /// Shows an alert (on the main thread) and resumes with its answer; a cancelled wait closes it.
    using Ask = std::function<Task<int>(Alert alert)>;

    /// `presenter` null: AlertPresenter::shared(). `open` empty: the shared URL opener. `hostWindow` empty:
    /// the widget window ("main-window") when it exists.
    explicit RecordingAlerts(AlertPresenter* presenter = nullptr, URLOpen open = {},
                             HostWindow hostWindow = {});
    /// Alerts shown by `ask`, links opened by `open`.
    RecordingAlerts(Ask ask, URLOpen open);

    /// Builds the alert with `builder` on the main thread and shows it; callable from any task (needs a main
    /// executor).
    Task<AlertAnswer> presentAlert(std::function<Alert()> builder);
    /// True only for "Continue Anyway"; "Learn More" opens the link and answers false.
    Task<bool> showRecordingWarning(std::string message, std::optional<std::string> learnMoreURL);
    /// The failure alert's second button (1001): the screen-recording settings with `openSettings`, else the
    /// help article with `learnMore`. Any other response does nothing. Main thread.
    void handleFailureAlertResponse(int response, bool openSettings, bool learnMore);
    /// Asks the desktop for the screen-recording settings (this desktop has no such pane: the opener logs
    /// that and opens nothing).
    void openScreenRecordingSettings();
    void openURL(const std::string& url);

private:
    Ask ask_;
    URLOpen open_;
    HostWindow hostWindow_;
};

} // namespace qv
