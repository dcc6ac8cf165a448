#pragma once

// What the widget does when a take reaches its duration limit: the recording controller stops the take and
// raises the recording state's limit flag; the widget comes forward, returns to idle and says why.

#include "coreui/WindowID.h"
#include "platform/base/ObserverToken.h"

#include <functional>
#include <memory>

namespace qv {

class AlertPresenter;
class Executor;
class RecordingState;
class WidgetViewModel;

/// What the limit alert uses beside the view model. Null or empty members take the program's own.
struct RecordingLimitAlertEnvironment {
    Executor* mainExecutor = nullptr;          // the main executor
    AlertPresenter* alerts = nullptr;          // the shared presenter
    std::function<void(WindowID)> focusWindow; // focusWindow
};

/// Follows `RecordingState::recordingLimitReached` for as long as it lives, which is as long as the widget:
/// the recording controls come and go with the session state, and a flag raised while they are being rebuilt
/// (or after they went) must still be acted on. Each change of the flag from false to true, in this order:
/// brings the widget window forward (WindowID main), starts a main-executor task that awaits
/// WidgetViewModel::resetToIdle, and then, on the next turn, shows the critical alert "Recording Limit
/// Reached" with "Currently we have a 60 minute limit on recordings!" and one "OK" button, whose answer is
/// not read. The reset may run while the alert is up. A flag already raised when this is made brings nothing.
/// Main thread only.
class RecordingLimitAlert {
public:
    static constexpr char kTitle[] = "Recording Limit Reached";
    static constexpr char kMessage[] = "Currently we have a 60 minute limit on recordings!";

    explicit RecordingLimitAlert(std::shared_ptr<WidgetViewModel> model,
                                 RecordingLimitAlertEnvironment environment = {});
    ~RecordingLimitAlert();
    RecordingLimitAlert(const RecordingLimitAlert&) = delete;
    RecordingLimitAlert& operator=(const RecordingLimitAlert&) = delete;

private:
    void limitReached();

    std::weak_ptr<WidgetViewModel> model_;
    /// Kept so that the observation never outlives the state it observes.
    std::shared_ptr<RecordingState> recordingState_;
    RecordingLimitAlertEnvironment env_;
    Executor& mainExecutor_;
    ObserverToken observer_;
};

} // namespace qv
