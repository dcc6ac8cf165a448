#pragma once

// A view model over do-nothing controllers on a manual executor and clock, for the widget's root view.

#include "platform/async/ManualExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/session/MockAudioController.h"
#include "widget/session/MockCameraController.h"
#include "widget/session/MockRecordingController.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <memory>

namespace qv::view_test {

/// The drawing model with a flag the test turns.
class DrawingFlag final : public AnnotationModel {
public:
    Observable<bool>& isAnnotating() override { return annotating_; }
    std::vector<AnnotationStroke> strokes() const override { return {}; }
    std::optional<AnnotationStroke> currentStroke() const override { return std::nullopt; }
    void clear() override {}

private:
    Observable<bool> annotating_{false};
};

struct ViewModelWorld {
    ManualExecutor executor;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<DrawingFlag> drawing = std::make_shared<DrawingFlag>();
    std::shared_ptr<WidgetViewModel> model;

    ViewModelWorld() {
        WidgetViewModelDependencies deps;
        deps.mainExecutor = &executor;
        deps.clock = &clock;
        deps.defaults = defaults.get();
        deps.notificationCenter = &center;
        deps.alerts = &alerts;
        deps.cameraController = std::make_shared<MockCameraController>(executor);
        deps.audioController = std::make_shared<MockAudioController>(executor);
        deps.recordingController = std::make_shared<MockRecordingController>();
        deps.annotationState = drawing;
        deps.findWidgetWindow = [] {
            return static_cast<QWidget*>(nullptr);
        };
        model = WidgetViewModel::make(std::move(deps));
        executor.runUntilIdle();
    }
    RecordingState& state() { return model->recordingState(); }
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
        executor.runUntilIdle();
    }
};

} // namespace qv::view_test
