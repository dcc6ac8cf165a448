#pragma once

// The camera bubble over a real widget view model on the test program's Qt main executor, with a manual
// clock: the device and recording controllers are the view model tests' recording doubles, the upload queue
// a real SQLite file of a private data folder, the preferences a real defaults file, and the widget window
// the bubble's own host window.

#include "CameraViewWorld.h"
#include "widget/viewmodel/ViewModelTestSupport.h"

#include "core/foundation/UserInfoProvider.h"
#include "coreui/UpdateState.h"
#include "platform/async/Sleep.h"
#include "platform/capture/CaptureSession.h"
#include "platform/capture/SyntheticDevices.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/views/WidgetCameraView.h"

#include <memory>

#include <QVBoxLayout>
#include <QWidget>

namespace qv::test {

/// An updater whose offer the test sets.
class SettableUpdateState final : public UpdateState {
public:
    Observable<bool> available{false};
    Observable<bool>& isUpdateAvailable() override { return available; }
    Observable<bool>& isCriticalUpdate() override { return critical_; }
    Observable<bool>& isDownloading() override { return downloading_; }
    Observable<bool>& isReadyToInstall() override { return ready_; }
    Observable<std::optional<Date>>& lastUpdateCheckDate() override { return checked_; }
    void installUpdate() override {}
    void downloadAndInstall() override {}
    void installOnQuit() override {}

private:
    Observable<bool> critical_{false};
    Observable<bool> downloading_{false};
    Observable<bool> ready_{false};
    Observable<std::optional<Date>> checked_;
};

struct CameraBubbleWorld {
    PrivateDataFolder data;
    TempDir preferences{"qv-camera-view-defaults"};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::atPath(preferences.path() / "defaults.json");
    std::shared_ptr<FakeUserInfoProvider> user = std::make_shared<FakeUserInfoProvider>();
    ScopedUserInfoProvider userScope{user};
    ManualClock clock;
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<SQLiteService> queue = SQLiteService::create(false);
    std::shared_ptr<RecordingState> recording = std::make_shared<RecordingState>();
    std::shared_ptr<viewmodel_test::LoggedCameraController> camera =
        std::make_shared<viewmodel_test::LoggedCameraController>(MainExecutor::get());
    std::shared_ptr<viewmodel_test::LoggedAudioController> microphone =
        std::make_shared<viewmodel_test::LoggedAudioController>(MainExecutor::get());
    std::shared_ptr<viewmodel_test::ScriptedRecordingController> controller =
        std::make_shared<viewmodel_test::ScriptedRecordingController>(clock);
    std::shared_ptr<viewmodel_test::ScriptedTargetPicker> picker =
        std::make_shared<viewmodel_test::ScriptedTargetPicker>();
    std::shared_ptr<viewmodel_test::FakeAnnotationModel> drawing =
        std::make_shared<viewmodel_test::FakeAnnotationModel>();
    std::shared_ptr<AudioLevelsProvider> levels = std::make_shared<AudioLevelsProvider>(clock, center);
    std::shared_ptr<SettableUpdateState> updates = std::make_shared<SettableUpdateState>();
    Observable<bool> validToken{true};
    /// The widget window: the bubble's host.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    std::shared_ptr<WidgetViewModel> model;
    WidgetCameraView* bubble = nullptr;
    int dismissals = 0;
    int slowStartWatches = 0;

    CameraBubbleWorld() {
        WidgetViewModelDependencies deps = viewmodel_test::baseDependencies(
            MainExecutor::get(), clock, *defaults, center, alerts, [this] { return window.get(); });
        deps.recordingState = recording;
        deps.cameraController = camera;
        deps.audioController = microphone;
        deps.audioLevelsProvider = levels;
        deps.recordingController = controller;
        deps.sqliteService = queue;
        deps.targetPicker = picker;
        deps.annotationState = drawing;
        deps.annotationOverlays = std::make_shared<viewmodel_test::NoScreenOverlays>();
        model = WidgetViewModel::make(std::move(deps));
        settleEvents();
    }
    ~CameraBubbleWorld() {
        window.reset(); // the bubble, before the model and the queue it reads
        // The model's watchers wait on the manual clock: let their pauses pass before it goes.
        clock.advance(std::chrono::seconds(2));
        settleEvents();
        model.reset();
        settleEvents();
    }
    CameraBubbleWorld(const CameraBubbleWorld&) = delete;
    CameraBubbleWorld& operator=(const CameraBubbleWorld&) = delete;

    WidgetCameraViewDependencies dependencies() {
        WidgetCameraViewDependencies d;
        d.mainExecutor = &MainExecutor::get();
        d.clock = &clock;
        d.defaults = defaults.get();
        d.notificationCenter = &center;
        d.validToken = &validToken;
        d.updateManager = std::shared_ptr<UpdateState>(updates);
        d.dismissPanel = [this] {
            ++dismissals;
        };
        d.alerts = &alerts;
        d.menu.defaults = defaults.get();
        d.menu.alerts = &alerts;
        d.menu.clock = &clock;
        // Not a coroutine itself: a coroutine lambda's captures die with the lambda, before the watch ends.
        d.slowStartWatch = [this](WidgetCameraViewState&, RecordingState&) {
            ++slowStartWatches;
            return sleepFor(clock, std::chrono::hours(1));
        };
        d.watchWindows = false;
        return d;
    }

    /// Moves the manual clock on and runs what its timers woke on the main loop.
    void advance(Clock::Duration step) {
        clock.advance(step);
        settleEvents();
    }

    /// Makes the bubble at the top of the window, 240 points wide like the widget's column, and shows it.
    WidgetCameraView& makeBubble() {
        window->setFixedSize(240, WidgetCameraView::kIdleHeight);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        bubble = new WidgetCameraView(*model, window.get(), dependencies());
        layout->addWidget(bubble, 0, Qt::AlignTop);
        window->show();
        settleEvents();
        return *bubble;
    }

    /// A camera chosen, with a capture session that has one input (a synthetic camera).
    void chooseCamera() {
        Device device;
        device.id = "cam-1";
        device.name = "Test Camera";
        recording->setSelectedCameraDevice(device);
        syntheticCamera =
            SyntheticCamera::make("cam-1", "Test Camera", SyntheticCamera::standardFormats(), center, clock);
        syntheticCamera->setConnected(true);
        session = CaptureSession::create(center);
        session->addInput(CaptureDeviceInput::create(syntheticCamera));
        recording->setCameraSession(session);
        settleEvents();
    }
    std::shared_ptr<SyntheticCamera> syntheticCamera;
    std::shared_ptr<CaptureSession> session;
};

} // namespace qv::test
