#pragma once

// The small interfaces through which the shell meets the services whose modules live beside it (update,
// permissions, the widget's stack). Each module implements its interface; the container holds them.

#include "platform/async/Task.h"
#include "platform/base/Observable.h"

#include <memory>

namespace qv {

class RecordingUpdateGate;
class WidgetViewModel;

/// The updater as the shell uses it.
class AppUpdateManager {
public:
    virtual ~AppUpdateManager() = default;
    /// Installs a downloaded update as the program quits; nothing when none is ready.
    virtual void installOnQuit() = 0;
    /// What the recording controller asks of the updater; null when it has nothing to say.
    virtual std::shared_ptr<RecordingUpdateGate> recordingGate() = 0;
};

/// The updater's null form: never an update, nothing to install.
class NullUpdateManager final : public AppUpdateManager {
public:
    void installOnQuit() override {}
    std::shared_ptr<RecordingUpdateGate> recordingGate() override { return nullptr; }
};

/// The privacy permissions as the flow state reads them.
class RequiredPermissions {
public:
    virtual ~RequiredPermissions() = default;
    /// The first-run permission screen was shown and screen recording and accessibility are granted.
    virtual Observable<bool>& requiredPermissionsGranted() = 0;
    /// Reads every status from the system again (on activation).
    virtual void refreshStatuses() = 0;
};

/// The widget's recording stack as the shell uses it: the take's state for the flow state and the quit, and
/// the view model the windows show.
class WidgetSession {
public:
    virtual ~WidgetSession() = default;
    /// Whether a take holds the widget on screen (takeCountsAsActive: a paused take counts).
    virtual bool isTakeActive() const = 0;
    /// A take has started capturing (recording or paused), so it has segments worth keeping.
    virtual bool hasTakeToKeep() const = 0;
    /// Stops the take and keeps it, whatever its age: its last segments are written and queued for upload
    /// before this returns. Nothing when there is no take.
    virtual Task<void> stopTakeKeepingSegments() = 0;
    /// The view model behind the widget's views (null in a stack without views).
    virtual std::shared_ptr<WidgetViewModel> viewModel() const = 0;
};

} // namespace qv
