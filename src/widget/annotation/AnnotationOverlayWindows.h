#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/base/NotificationCenter.h"
#include "widget/targets/Screens.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <chrono>

namespace qv {

/// The annotation overlays as windows of the program: a transparent panel at the overlay level (25) over one
/// screen or over the recorded rectangle, shown on every workspace, letting the mouse through until drawing
/// starts. A panel over a window follows it, asking its provider for the window's frame ten times a second
/// (one request at a time, so a slow answer never lands after a newer one). Each panel hosts a canvas on the
/// drawing model (when it is the program's `AnnotationState`), and Escape typed into it ends the drawing.
/// A panel is closed at most once: by close(), or else when the last holder lets it go. Main executor only.
class AnnotationOverlayWindows final : public AnnotationOverlayFactory {
public:
    static constexpr Clock::Duration kFollowInterval = std::chrono::milliseconds(100);
    /// The panels' window title, by which tests and the capture's own-window list know them.
    static constexpr const char* kTitle = "QuorviaAnnotationOverlay";

    /// `screens` lists the screens, the main one first; `main` and `clock` run the follow polls; the canvases
    /// post their notices on `center`.
    AnnotationOverlayWindows(ScreenList screens, Executor& main, Clock& clock,
                             NotificationCenter& center = NotificationCenter::defaultCenter());

    std::vector<ScreenDescription> screens() override;
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model,
                                                   const ScreenDescription& screen) override;
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model, Rect frame,
                                                   FrameProvider trackingWindowFrame) override;

private:
    ScreenList screens_;
    Executor& main_;
    Clock& clock_;
    NotificationCenter& center_;
};

} // namespace qv
