#pragma once

// The floating widget's camera bubble: the live camera preview with its placeholder or spinner and its
// shading, and on top of it the recording action row and the recording overlay while a take records, or,
// outside a take, the level strip, the notice, the top bar and the quality button. It sizes and shapes
// itself for the take's state (200 points high outside a take, 146 while recording, a 180-point circle or
// squircle while the camera is burned into the screen video) and hosts the bubble's watchers: the upload
// indicator, the recording warnings, the slow-start watch and the annotation shortcut.

#include "coreui/WindowID.h"
#include "platform/async/Clock.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"
#include "widget/menus/MainMenu.h"
#include "widget/views/CameraViewControls.h"
#include "widget/views/RecordingWarnings.h"
#include "widget/views/WidgetCameraViewState.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QWidget>

namespace qv {

class AlertPresenter;
class BoolBinding;
class Executor;
class GlobalHotKeyManager;
class NotificationCenter;
class PlayerContainerView;
class SlowStartWatch;
class RecordingState;
class UpdateState;
class UploadIndicator;
class UserDefaults;
class ValueAnimation;
class WidgetNoticeStack;
class WidgetViewModel;

/// What the camera bubble reads and calls besides its view model. Empty members take the program's default
/// where one is named.
struct WidgetCameraViewDependencies {
    Executor* mainExecutor = nullptr;                 // MainExecutor::get()
    Clock* clock = nullptr;                           // Clock::current()
    UserDefaults* defaults = nullptr;                 // UserDefaults::standard()
    NotificationCenter* notificationCenter = nullptr; // NotificationCenter::defaultCenter()
    /// The signed-in flag (APIService::TokenState::shared().validToken).
    Observable<bool>* validToken = nullptr;
    /// The updater; unset: the update manager of the environment the parent sees (none: no update check).
    std::optional<std::shared_ptr<UpdateState>> updateManager;
    /// Opens the program's window with that identifier, for the notices (the shell sets it).
    std::function<void(WindowID)> openWindow;
    /// Closes the widget window; empty: the environment's dismiss-panel action.
    std::function<void()> dismissPanel;
    /// Where the buttons' error alerts go (the shared presenter).
    AlertPresenter* alerts = nullptr;
    /// The listener of the annotation shortcut (the shared one).
    GlobalHotKeyManager* hotKeys = nullptr;
    /// The main menu's environment; its model is the bubble's.
    MainMenuEnvironment menu;
    /// The slow-start watch, started when the bubble is made and again each time recording begins or ends
    /// (the running one is cancelled first, and when the bubble goes). None: the program's SlowStartWatch.
    std::function<Task<void>(WidgetCameraViewState& state, RecordingState& recordingState)> slowStartWatch;
    /// The upload indicator watches the application's windows for the widget coming back into view.
    bool watchWindows = true;
};

/// The camera bubble. Main thread; made anew by the widget whenever it needs one, and lives no longer than
/// its view model.
class WidgetCameraView final : public QWidget {
public:
    static constexpr int kIdleHeight = 200;
    static constexpr int kRecordingHeight = 146;
    /// Where the widget's recording controls, lifted over the bubble during a take, begin to cover it (the
    /// top of the stop button's face): the paused notice stands above.
    static constexpr int kRecordingControlsTop = 80;
    static constexpr int kBurnSide = 180;
    static constexpr double kBurnCornerRadius = 38;
    static constexpr double kPreviewBlurRadius = 8;
    /// The bubble's height and its shading move this long, easing in and out, as a take starts and ends.
    static constexpr Clock::Duration kResizeDuration = std::chrono::milliseconds(300);

    enum class Shape { unclipped, circle, squircle };

    explicit WidgetCameraView(WidgetViewModel& model, QWidget* parent = nullptr,
                              WidgetCameraViewDependencies dependencies = {});
    ~WidgetCameraView() override;

    WidgetViewModel& model() const { return model_; }
    WidgetCameraViewState& viewState() { return state_; }
    CameraViewHoverState& hoverState() { return hover_; }

    /// The session is recording (paused or not).
    bool isRecording() const;
    /// The recording's whole seconds; 0 in every other state.
    double elapsedSeconds() const;
    /// Recording or preparing, or paused.
    bool isTakeInProgress() const;
    /// Nothing stands in the way of a new take: signed in, no update offered, nothing waiting to upload, the
    /// upload notice down, camera and microphone permitted, and no take under way.
    bool isReadyToRecord() const;
    /// The warning the recording overlay shows when not paused: microphone, slow start, camera effects.
    std::optional<RecordingWarning> activeRecordingWarning() const;
    /// The outline of the annotate icon for the current pen colour.
    QColor annotationOutlineColor() const;

    /// How the bubble is shaped now, and what it shows.
    Shape shape() const { return shape_; }
    bool isPreviewBlurred() const { return previewBlurred_; }
    /// The opacity of the black at the bottom of the shading, as drawn now and as it is heading.
    double shadingOpacity() const;
    double shadingTarget() const;
    /// The camera preview's picture is wanted (bound into the preview).
    bool showsCameraPreview() const;

    /// The layers, for the widget and for tests. Each is always made, but for the action row, made at the
    /// first take (null before); the hidden ones are not shown.
    QWidget* faceIcon() const { return faceIcon_; }
    QWidget* spinner() const { return spinner_; }
    /// The preview, present while the camera session has an input.
    PlayerContainerView* preview() const { return preview_; }
    QWidget* shading() const { return shading_; }
    RecordingActionRow* actionRow() const { return actionRow_; }
    RecordingOverlay* recordingOverlay() const { return overlay_; }
    QWidget* idleGroup() const { return idleGroup_; }
    IdleLevelStrip* levelStrip() const { return levelStrip_; }
    WidgetNoticeStack* notices() const { return notices_; }
    CameraViewTopBar* topBar() const { return topBar_; }
    QualityButton* qualityButton() const { return quality_; }
    UploadIndicator& uploadIndicator() const { return *uploadIndicator_; }
    /// The slow-start watch is running.
    bool isSlowStartWatchRunning() const;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The construction's steps: the child widgets back to front, the upload indicator, the watchers.
    void buildLayers();
    CameraViewControlsEnvironment controlsEnvironment();
    /// Shows or hides the take's action row, making it when it is first shown.
    void showActionRow(bool shown);
    void makeUploadIndicator();
    void observeChanges();
    void refresh();
    void placeLayers();
    void updatePreview();
    void sessionStateChanged(const SessionState& state);
    /// The one place the slow-start watch starts and stops.
    void restartSlowStartWatch();

    WidgetViewModel& model_;
    RecordingState& recordingState_;
    WidgetCameraViewDependencies d_;
    WidgetCameraViewState state_;
    CameraViewHoverState hover_;
    std::shared_ptr<UpdateState> updateManager_;
    BoolBinding* showCameraPreview_ = nullptr;

    QWidget* faceIcon_ = nullptr;
    QWidget* spinner_ = nullptr;
    PlayerContainerView* preview_ = nullptr;
    QWidget* shading_ = nullptr;
    RecordingActionRow* actionRow_ = nullptr;
    RecordingOverlay* overlay_ = nullptr;
    QWidget* idleGroup_ = nullptr;
    IdleLevelStrip* levelStrip_ = nullptr;
    WidgetNoticeStack* notices_ = nullptr;
    CameraViewTopBar* topBar_ = nullptr;
    QualityButton* quality_ = nullptr;
    QWidget* rim_ = nullptr;

    Shape shape_ = Shape::unclipped;
    bool previewBlurred_ = false;
    bool wasRecording_ = false;
    double lastElapsed_ = 0;
    bool appeared_ = false;

    std::unique_ptr<ValueAnimation> height_;
    std::unique_ptr<ValueAnimation> shade_;
    std::unique_ptr<UploadIndicator> uploadIndicator_;
    std::unique_ptr<RecordingWarningObservers> warningObservers_;
    std::optional<TaskHandle<void>> slowStartWatch_;
    /// The program's own watch, when no other was given.
    std::unique_ptr<SlowStartWatch> ownSlowStartWatch_;
    std::optional<TaskHandle<void>> previewTask_;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
