/*
 * Supplies the widget's root view with bordered labels in place of working child views; the
 * factory methods share one helper and ignore the model they are given.
 */
#pragma once

// Views named after what they stand for, so the root view's own tests see only its layout and panel actions.

#include "widget/viewmodel/WidgetRootView.h"

#include <QLabel>

namespace qv::view_test {

class PlaceholderWidgetViews final : public WidgetViews {
public:
    QWidget* makeCameraView(WidgetViewModel&, QWidget* parent) override {
        return placeholder("WidgetCameraView", parent);
    }
    QWidget* makeIdleControls(WidgetViewModel&, QWidget* parent) override {
        return placeholder("WidgetIdleControlsView", parent);
    }
    QWidget* makeRecordingControls(WidgetViewModel&, QWidget* parent) override {
        return placeholder("WidgetRecordingControlsView", parent);
    }
    QWidget* makeAnnotationToolbar(AnnotationModel&, QWidget* parent) override {
        auto* toolbar = placeholder("AnnotationToolbarView", parent);
        // Makes the layout reserve at least 44 pixels, whatever height the label's text would ask
        // for.
        toolbar->setMinimumHeight(44);
        return toolbar;
    }

private:
    static QWidget* placeholder(const char* name, QWidget* parent) {
        // A parent, when given, owns the label and deletes it.
        auto* view = new QLabel(QString::fromLatin1(name), parent);
        // Lets a test find the view by name with findChild.
        view->setObjectName(name);
        view->setAlignment(Qt::AlignCenter);
        view->setFrameShape(QFrame::StyledPanel);
        return view;
    }
};

} // namespace qv::view_test
