#include "widget/views/RecordingWidgetViews.h"

#include "platform/base/NotificationCenter.h"
#include "widget/annotation/AnnotationState.h"
#include "widget/annotation/AnnotationToolbar.h"
#include "widget/views/WidgetCameraView.h"
#include "widget/views/WidgetIdleControlsView.h"

#include <QLabel>

namespace qv {

namespace {

// WIRING: replaced by the views when their branches land.
QWidget* pending(const char* name, QWidget* parent) {
    auto* view = new QLabel(QString::fromLatin1(name), parent);
    view->setObjectName(name);
    return view;
}

} // namespace

RecordingWidgetViews::RecordingWidgetViews(WidgetViewsEnvironment environment)
    : environment_(std::move(environment)) {}

QWidget* RecordingWidgetViews::makeCameraView(WidgetViewModel& model, QWidget* parent) {
    WidgetCameraViewDependencies dependencies;
    dependencies.notificationCenter = environment_.center;
    dependencies.openWindow = environment_.mainMenu.openWindow;
    dependencies.menu = environment_.mainMenu;
    return new WidgetCameraView(model, parent, std::move(dependencies));
}

QWidget* RecordingWidgetViews::makeIdleControls(WidgetViewModel& model, QWidget* parent) {
    return new WidgetIdleControlsView(model, parent);
}

QWidget* RecordingWidgetViews::makeRecordingControls(WidgetViewModel&, QWidget* parent) {
    return pending("WidgetRecordingControlsView", parent);
}

QWidget* RecordingWidgetViews::makeAnnotationToolbar(AnnotationModel& annotationState, QWidget* parent) {
    auto* state = dynamic_cast<AnnotationState*>(&annotationState);
    if (state == nullptr) {
        auto* nothing = new QWidget(parent);
        nothing->setObjectName("AnnotationToolbarView");
        return nothing;
    }
    auto* toolbar = new AnnotationToolbar(
        *state, environment_.center ? *environment_.center : NotificationCenter::defaultCenter(), parent);
    toolbar->setObjectName("AnnotationToolbarView");
    return toolbar;
}

} // namespace qv
