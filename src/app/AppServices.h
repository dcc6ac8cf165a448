#pragma once

// The small interfaces through which the shell meets the services whose modules live beside it (permissions,
// the widget's stack); the updater is met through coreui's UpdateState. Each module implements its interface;
// the container holds them.

#include "platform/async/Task.h"
#include "platform/base/Observable.h"

#include <memory>

namespace qv {

class WidgetViewModel;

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
