#pragma once

// The floating widget's own views, handed to the root view: the camera bubble, the idle and recording
// controls, and the annotation toolbar.

#include "widget/menus/MainMenu.h"
#include "widget/viewmodel/WidgetRootView.h"

#include <QPoint>

namespace qv {

class NotificationCenter;

/// What the views need of the program around them. Main thread only.
struct WidgetViewsEnvironment {
    /// The main menu of the camera bubble's top bar, and the window and web page openers its controls use.
    MainMenuEnvironment mainMenu;
    /// Where the annotation toolbar posts its shortcuts' notifications (NotificationCenter::defaultCenter()).
    NotificationCenter* center = nullptr;
};

class RecordingWidgetViews final : public WidgetViews {
public:
    /// Where the record button (idle) and the stop button (recording) lie in the widget, in points from its
    /// top-left corner; tools/headless-run clicks them there.
    static constexpr QPoint kRecordButtonCentre{120, 329};
    static constexpr QPoint kStopButtonCentre{120, 107};
    /// The pause/resume button (recording) and the main menu's button in the bubble's top bar (idle).
    static constexpr QPoint kPauseButtonCentre{42, 107};
    static constexpr QPoint kMenuButtonCentre{218, 23};

    explicit RecordingWidgetViews(WidgetViewsEnvironment environment);

    QWidget* makeCameraView(WidgetViewModel& model, QWidget* parent) override;
    QWidget* makeIdleControls(WidgetViewModel& model, QWidget* parent) override;
    QWidget* makeRecordingControls(WidgetViewModel& model, QWidget* parent) override;
    /// The drawing strip over the model's annotation state; an empty view when that state is not the
    /// program's own (it has nothing to draw with).
    QWidget* makeAnnotationToolbar(AnnotationModel& annotationState, QWidget* parent) override;

private:
    WidgetViewsEnvironment environment_;
};

} // namespace qv
