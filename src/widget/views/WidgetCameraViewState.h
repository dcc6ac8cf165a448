#pragma once

// The camera bubble's own view state that its parts share: the upload indicator writes the first two, the
// recording warnings the three texts, the notices the hover flag and the spinning icon's angle.

#include "platform/base/Observable.h"
#include "widget/session/RecordingControllerSeams.h"

#include <optional>
#include <string>

namespace qv {

/// Main thread only, like every view.
struct WidgetCameraViewState {
    /// The "Uploading..." notice is up; stays true while it lingers after the queue drained.
    Observable<bool> uploadIndicatorVisible{false};
    /// The highest completed percentage seen while the indicator is up.
    Observable<double> uploadIndicatorHighWater{0.0};

    /// The warnings of a recording take; absent means none (a warning is never empty).
    Observable<std::optional<std::string>> showMicWarning;
    Observable<std::optional<std::string>> showSlowStartWarning;
    Observable<std::optional<std::string>> showCameraEffectsWarning;

    /// The pointer is over the notice's button (one flag for every notice: only one shows at a time).
    Observable<bool> hoverAuthState{false};
    /// The uploading notice's icon angle, in degrees.
    Observable<double> rotationDegrees{0.0};
};

/// A take is under way: recording or preparing, or the model holds it paused. The bare paused state without
/// the model's pause is not one.
inline bool isTakeInProgress(SessionState state, bool isPaused) {
    return state.kind == SessionState::Kind::recording || state.kind == SessionState::Kind::preparing ||
           isPaused;
}

} // namespace qv
