/*
 * Creates the floating widget's views for the root view, handing each the model or state it shows
 * and what it needs of the environment. Each call makes a new widget under the given parent and
 * keeps no pointer to it, so Qt's parent ownership decides its lifetime.
 */
#include "widget/views/RecordingWidgetViews.h"

#include "platform/base/NotificationCenter.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/AnnotationToolbar.h"
#include "widget/views/WidgetCameraView.h"
#include "widget/views/WidgetIdleControlsView.h"
#include "widget/views/WidgetRecordingControlsView.h"

namespace qv {

RecordingWidgetViews::RecordingWidgetViews(WidgetViewsEnvironment environment)
    : environment_(std::move(environment)) {}

QWidget* RecordingWidgetViews::makeCameraView(WidgetViewModel& model, QWidget* parent) {
    WidgetCameraViewDependencies dependencies;
    dependencies.notificationCenter = environment_.center;
    // The same opener goes in on its own and inside the menu's environment, so the view and its
    // menu open windows alike.
    dependencies.openWindow = environment_.mainMenu.openWindow;
    dependencies.menu = environment_.mainMenu;
    return new WidgetCameraView(model, parent, std::move(dependencies));
}

QWidget* RecordingWidgetViews::makeIdleControls(WidgetViewModel& model, QWidget* parent) {
    return new WidgetIdleControlsView(model, parent);
}

QWidget* RecordingWidgetViews::makeRecordingControls(WidgetViewModel& model, QWidget* parent) {
    return new WidgetRecordingControlsView(model, parent);
}

QWidget* RecordingWidgetViews::makeAnnotationToolbar(AnnotationModel& annotationState, QWidget* parent) {
    auto* state = dynamic_cast<AnnotationState*>(&annotationState);
    if (state == nullptr) {
        auto* nothing = new QWidget(parent);
        // The same name as the real toolbar below, so a lookup by object name finds a widget
        // either way.
        nothing->setObjectName("AnnotationToolbarView");
        return nothing;
    }
    auto* toolbar = new AnnotationToolbar(
        *state, environment_.center ? *environment_.center : NotificationCenter::defaultCenter(), parent);
    toolbar->setObjectName("AnnotationToolbarView");
    return toolbar;
}

} // namespace qv
