#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "widget/targets/Screens.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <chrono>

namespace qv {

/// The annotation overlays as windows of the program: a transparent panel at the overlay level (25) over one
/// screen or over the recorded rectangle, shown on every workspace, letting the mouse through until drawing
/// starts. A panel over a window follows it, asking its provider for the window's frame ten times a second.
/// The panels are the surface the annotation canvas is laid in; drawing itself is the annotation's own.
/// Main executor only.
class AnnotationOverlayWindows final : public AnnotationOverlayFactory {
public:
    static constexpr Clock::Duration kFollowInterval = std::chrono::milliseconds(100);
    /// The panels' window title, by which tests and the capture's own-window list know them.
    static constexpr const char* kTitle = "QuorviaAnnotationOverlay";

    /// `screens` lists the screens, the main one first; `main` and `clock` run the follow polls.
    AnnotationOverlayWindows(ScreenList screens, Executor& main, Clock& clock);

    std::vector<ScreenDescription> screens() override;
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model,
                                                   const ScreenDescription& screen) override;
    std::shared_ptr<AnnotationOverlay> makeOverlay(AnnotationModel& model, Rect frame,
                                                   FrameProvider trackingWindowFrame) override;

private:
    ScreenList screens_;
    Executor& main_;
    Clock& clock_;
};

} // namespace qv
