#pragma once

// A view model over do-nothing controllers on a manual executor and clock, for the widget's root view.

#include "core/queue/SQLiteService.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/session/MockAudioController.h"
#include "widget/session/MockCameraController.h"
#include "widget/session/MockRecordingController.h"
#include "widget/viewmodel/ViewModelTestSupport.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include <memory>

namespace qv::view_test {

struct ViewModelWorld {
    ManualExecutor executor;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<viewmodel_test::FakeAnnotationModel> drawing =
        std::make_shared<viewmodel_test::FakeAnnotationModel>();
    std::shared_ptr<SQLiteService> queue = SQLiteService::create(true);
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
        deps.sqliteService = queue;
        deps.widgetWindow =
            std::make_shared<FoundWidgetWindow>([] { return static_cast<QWidget*>(nullptr); });
        model = WidgetViewModel::make(std::move(deps));
        executor.runUntilIdle();
    }
    ~ViewModelWorld() {
        // The model's set-up and watchers wait on the manual clock: let their pauses pass, then let the
        // watchers the model cancels as it goes finish, so nothing is left suspended holding the controllers.
        advance(1.0);
        model.reset();
        executor.runUntilIdle();
    }
    ViewModelWorld(const ViewModelWorld&) = delete;
    ViewModelWorld& operator=(const ViewModelWorld&) = delete;
    RecordingState& state() { return model->recordingState(); }
    void advance(double seconds) {
        clock.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds)));
        executor.runUntilIdle();
    }
};

} // namespace qv::view_test
