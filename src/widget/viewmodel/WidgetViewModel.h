#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/foundation/Resolution.h"
#include "core/model/BackendRecords.h"
#include "core/model/CaptureSpec.h"
#include "core/model/DeviceSpec.h"
#include "core/model/RecordingType.h"
#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/Observable.h"
#include "platform/base/ObserverToken.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingControllerProtocol.h"
#include "widget/viewmodel/RecordingState.h"
#include "widget/viewmodel/ShortcutRouter.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class APIService;
class AudioLevelsProvider;
class NetworkMonitor;
class SQLiteService;
class WindowListCache;

/// The names of the notifications the widget's view model observes or posts, on the default centre.
namespace WidgetNotification {
/// The application became active; user info {"appActivated": true}.
inline constexpr char appActivated[] = "appActivated";
/// The status menu's record entries; user info {<own name>: true}.
inline constexpr char menuRecordDisplay[] = "menuRecordDisplay";
inline constexpr char menuRecordWindow[] = "menuRecordWindow";
inline constexpr char menuRecordArea[] = "menuRecordArea";
/// The status menu's stop entry; no user info.
inline constexpr char stopRecording[] = "stopRecording";
/// The selection overlay's count-in ended.
inline constexpr char countInDidFinish[] = "countInDidFinish";
/// The target picker cancelled the count-in.
inline constexpr char cancelCountIn[] = "cancelCountIn";
/// A take went live (true) or ended (false); user info {"isRecording": Boolean}.
inline constexpr char menuStateChanged[] = "menuStateChanged";
/// Pause, resume, restart and go-live of a take; user info {"event": "paused" | "resumed" | "restarting" |
/// "live"}.
inline constexpr char recordingTransportChanged[] = "recordingTransportChanged";
/// The widget's camera view restarts its preview.
inline constexpr char resumeCameraPreview[] = "resumeCameraPreview";
/// The teleprompter asks the app shell to open the widget window.
inline constexpr char openWidgetWindow[] = "openWidgetWindow";
/// Posted by the annotation overlays' Esc handling.
inline constexpr char deactivateAnnotation[] = "deactivateAnnotation";
/// Posted by the annotation model when a faded stroke goes.
inline constexpr char annotationStrokesChanged[] = "annotationStrokesChanged";
} // namespace WidgetNotification

/// Everything the view model is built over. Pointers left null take the program's default where one is
/// named; the others must be given (the sign-in status and the dismiss action are optional).
struct WidgetViewModelDependencies {
    Executor* mainExecutor = nullptr;                 // MainExecutor::get()
    Clock* clock = nullptr;                           // Clock::current()
    UserDefaults* defaults = nullptr;                 // UserDefaults::standard()
    NotificationCenter* notificationCenter = nullptr; // NotificationCenter::defaultCenter()
    AlertPresenter* alerts = nullptr;                 // AlertPresenter::shared()
    WindowListCache* windowList = nullptr;            // WindowListCache::shared()

    std::shared_ptr<RecordingState> recordingState; // a new one when null
    std::shared_ptr<CameraControllerProtocol> cameraController;
    std::shared_ptr<AudioControllerProtocol> audioController;
    std::shared_ptr<AudioLevelsProvider> audioLevelsProvider;
    std::shared_ptr<RecordingControllerProtocol> recordingController;
    std::shared_ptr<APIService> apiService;
    std::shared_ptr<SignInStatus> authenticationDataSource; // optional
    std::shared_ptr<SQLiteService> sqliteService;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::function<void()> dismissPanel; // optional; the widget root view installs it

    std::shared_ptr<WidgetTargetPicker> targetPicker;
    std::shared_ptr<WidgetDisplayLocator> displays;
    std::shared_ptr<AnnotationModel> annotationState;
    std::shared_ptr<AnnotationOverlayFactory> annotationOverlays;
    std::shared_ptr<CameraBurnFactory> cameraBurn;
    /// The widget window with its camera previews (the window "main-window" found by id when null).
    std::shared_ptr<WidgetWindow> widgetWindow;
    /// Watches for Esc while the user draws; none: Esc is not watched (the composition gives the X
    /// session's).
    EscMonitorFactory escMonitors;
    /// Plays a sound of the widget's bundle ("bump", "wav") once at the volume; optional.
    std::function<void(std::string name, std::string type, double volume)> playSound;
    /// Releases the widget window from the teleprompter's docking; optional.
    std::function<void()> undockWidget;
    /// Opens the widget window anew while it is closed (a closed window is gone, not hidden); optional.
    std::function<void()> reopenWidgetWindow;
    /// Whether screen capture is permitted without asking (true when not given).
    std::function<bool()> screenCapturePreflight;
    /// Warms the capture environment's caches; optional.
    std::function<Task<void>()> prewarmEnvironment;
};

/// The main-executor model behind every control of the floating widget, its menus and the global
/// shortcuts. It holds the shared session state (RecordingState) and drives the camera, microphone and
/// recording controllers only through their protocols, so that the composition root wires the real ones and
/// tests the doubles. One per process, made with make() and kept for the life of the process.
///
/// Every operation runs on the main executor; asynchronous ones may interleave at each await on a
/// controller, and the model guards only where it must (`isRequesting`, `isRestarting`, and the recording
/// controller's one teardown per take). The public Observable fields are the model's tracked state, grouped
/// by subject: a write notifies only when the value differs (object references by identity, workspaces and
/// devices by id); `dismissPanel` notifies on every write.
///
/// The operations live in files by subject: WidgetViewModel.cpp (creation, notifications, quality label,
/// device subscriptions, clean-up, shortcuts), WidgetViewModelStart.cpp (starting a take),
/// WidgetViewModelStop.cpp (stop, cancel, pause, resume, restart), WidgetViewModelAnnotation.cpp (annotation
/// and camera burn), WidgetViewModelMenu.cpp (record actions, workspaces, device alerts),
/// WidgetViewModelObservers.cpp (device-state observers) and WidgetViewModelDevices.cpp (device selection
/// and set-up). The widget window and the Esc key come through their seams (WidgetWindowSeams.h has the
/// program's own).
class WidgetViewModel : public std::enable_shared_from_this<WidgetViewModel> {
public:
    /// The least interval between two deliveries of the menu, activation and stop notifications.
    static constexpr Clock::Duration kThrottleInterval = std::chrono::seconds(1);
    /// The least interval between two workspace refreshes.
    static constexpr Clock::Duration kDifferenceCheck = std::chrono::seconds(60);
    /// A stop this soon after the take started cancels it instead.
    static constexpr Clock::Duration kAutoCancelAge = std::chrono::seconds(3);
    /// The deferred clean-up after a stop.
    static constexpr Clock::Duration kDeferredCleanupDelay = std::chrono::milliseconds(200);
    /// The wait of a camera-only take before the recording controller starts it.
    static constexpr Clock::Duration kCameraStartDelay = std::chrono::seconds(1);

    static std::shared_ptr<WidgetViewModel> make(WidgetViewModelDependencies dependencies);
    ~WidgetViewModel();
    WidgetViewModel(const WidgetViewModel&) = delete;
    WidgetViewModel& operator=(const WidgetViewModel&) = delete;

    // ---- Tracked state --------------------------------------------------------------------------------
    // The session around the widget.
    Observable<std::shared_ptr<SignInStatus>> authenticationDataSource;
    /// Closes the widget window (and then runs cleanup); written with setAlways.
    Observable<std::function<void()>> dismissPanel;

    // The take.
    /// A take requested from a menu, notification or shortcut is being started.
    Observable<bool> isRequesting{false};
    /// A restart or a camera-only start is under way.
    Observable<bool> isRestarting{false};
    Observable<bool> isPaused{false};
    Observable<bool> isStopping{false};
    /// When the current take started or last restarted (wall clock, for whoever shows or stores it). The
    /// take's age is measured on the continuous clock beside it.
    Observable<std::optional<Clock::WallTime>> recordingStartedAt;
    /// Whether the widget shows and uses the camera.
    Observable<bool> cameraRequested{false};
    /// The chosen recording quality; loaded lazily by quality().
    Observable<std::optional<Resolution>> currentQuality;

    // The on-screen annotation.
    Observable<std::vector<std::shared_ptr<AnnotationOverlay>>> annotationOverlays;
    Observable<bool> isCreatingAnnotationOverlays{false};
    /// The stroke push timer while drawing.
    Observable<std::shared_ptr<RepeatingTimer>> annotationPushTimer;

    // The camera burned into the screen video.
    Observable<bool> isCameraBurnActive{false};
    Observable<bool> burnControlsVisible{true};
    /// The camera-burn controls' placement above the bubble (the controls write it).
    Observable<bool> burnControlsOnTop{false};

    // The workspaces.
    Observable<std::vector<Workspace>> workspaceMenuItems;
    /// The last successful workspace refresh.
    Observable<std::optional<Clock::WallTime>> lastWorkspaceCheck;

    // ---- Constants and collaborators --------------------------------------------------------------------
    RecordingState& recordingState() const { return *recordingState_; }
    const std::shared_ptr<RecordingState>& sharedRecordingState() const { return recordingState_; }
    const std::shared_ptr<APIService>& apiService() const { return apiService_; }
    const std::shared_ptr<NetworkMonitor>& networkMonitor() const { return networkMonitor_; }
    const std::shared_ptr<SQLiteService>& sqliteService() const { return sqliteService_; }
    AnnotationModel& annotationState() const { return *annotationState_; }
    /// The microphone levels the take's controls show; may be null.
    const std::shared_ptr<AudioLevelsProvider>& audioLevelsProvider() const { return audioLevelsProvider_; }
    const QuorviaLogger& logger() const { return logger_; }
    /// The recording controller, for the camera view's preview (it asks for the camera output).
    const std::shared_ptr<RecordingControllerProtocol>& recordingController() const {
        return recordingController_;
    }

    /// The countdown timer the recording controls run before they ask for a restart; cancelCapture, cleanup
    /// and the teardown stop it.
    const std::shared_ptr<RepeatingTimer>& restartTimer() const { return restartTimer_; }
    void setRestartTimer(std::shared_ptr<RepeatingTimer> timer) {
        markInUse();
        restartTimer_ = std::move(timer);
    }
    /// A screen take has been handed to the recording controller (the count-in may end it into recording).
    bool capturePipelineStarted() const { return capturePipelineStarted_; }
    /// The cancellation the "cancelCountIn" handler left running, if any.
    const std::optional<TaskHandle<void>>& pendingTeardown() const { return pendingTeardown_; }

    // ---- Model, notifications and lifecycle -------------------------------------------------------------
    /// The current quality; reads the saved one into currentQuality the first time.
    Resolution quality();
    /// "1080p FHD Quality" and the like, of quality().
    std::string qualityLabel();
    /// Releases what the widget holds between uses: overlays, camera burn, device subscriptions, buffer
    /// caches, observers, the picker's state and the camera previews. The model stays usable. Idempotent: a
    /// clean-up with nothing set up, started or shown since the last one (the close button's, then the
    /// window's own as it closes) does nothing.
    Task<void> cleanup();
    void setupNotificationObservers();
    /// Drops the device controllers' subscriptions and stops their running sessions.
    Task<void> releaseDeviceSubscriptions();
    /// Reconfigures the running camera for the saved quality (the resolution menu starts it).
    Task<void> applyQualityToCamera();
    /// Opens the system's camera or microphone privacy settings (where the desktop has such a pane); asks
    /// for nothing itself.
    void openCameraPrivacySettings();
    void openMicrophonePrivacySettings();
    /// What a global shortcut means right now (see ShortcutRouter); starts the operation and returns.
    void handleShortcut(ShortcutRouter::Action action);

    // ---- Annotation and camera burn ---------------------------------------------------------------------
    void pushAnnotationStrokes();
    void startAnnotationPushTimer();
    void activateAnnotation();
    void deactivateAnnotation();
    Task<void> createAnnotationOverlays(bool interactive);
    void makeAnnotationOverlays();
    void closeAnnotationOverlays();
    bool isCameraBurnEnabled(bool notCameraMode);
    void prepareCameraBurn(std::optional<CaptureTarget> target);
    void revealCameraBurnControls();
    void positionCameraBurn(CaptureTarget target);
    void teardownCameraBurn();

    // ---- Menu actions, workspace and device alerts ------------------------------------------------------
    Task<void> recordWindow();
    Task<void> recordArea();
    Task<void> recordInstant();
    Task<void> recordDisplay();
    Task<void> fetchWorkspace();
    Task<bool> confirmCancel(WidgetWindow* asking);
    /// "Cancel Requested": a sheet on the widget window, or on `asking`'s window while the widget window is
    /// closed (application-modal without either); true when the user confirmed.
    Task<bool> showCancelAlert(WidgetWindow* asking);
    Task<void> handleCameraDisconnected(std::string name);
    Task<void> handleMicrophoneDisconnected(std::string name);
    Task<void> showMicDisconnectedChoice(std::string disconnectedName, std::optional<Device> fallbackDevice);

    // ---- Device-state observers -------------------------------------------------------------------------
    void setupFailedAudioObserver();
    void setupCameraStateObserver();
    void setupAudioStateObserver();
    Task<void> showAudioChoice();
    Task<void> showCameraErrorAlert(CameraError error);
    Task<void> showMicrophoneErrorAlert(AudioError error);

    // ---- Starting a take --------------------------------------------------------------------------------
    Task<void> beginCameraCapture();
    Task<void> waitForPendingTeardown();
    Task<void> beginCapture(CaptureKind kind);
    Task<void> instantDisplayCapture();
    /// "Recording stopped" with `message`; returns when dismissed.
    Task<void> showRecordingStoppedAlert(std::string message);

    // ---- Stop, cancel, pause, resume, restart -----------------------------------------------------------
    /// Stops and keeps the take, or cancels it when it is younger than 3 s; returns once the widget is idle.
    Task<void> stopCapture();
    /// Returns the widget to idle without asking the recording controller (it ended the take itself).
    Task<void> resetToIdle();
    Task<void> cancelCapture();
    Task<void> pauseCapture();
    Task<void> resumeCapture();
    /// Throws what the recording controller's restart throws.
    Task<void> restartCapture();
    /// Posts "recordingTransportChanged" with the event.
    void postTransportEvent(const std::string& event);

    // ---- Device selection and activation set-up ---------------------------------------------------------
    Task<void> selectCamera(Device device);
    Task<void> selectMicrophone(Device device);
    Task<void> setup();
    /// Starts tracking the sign-in status; a change to signed in runs setup.
    void trackAuthentication();
    void refreshCaptureExclusions();
    /// Recording, or busy.
    bool isSessionActive() const;
    /// Preparing, or a stop, restart or request under way.
    bool isBusy() const;
    Device selectedMicrophoneDevice() const;

private:
    explicit WidgetViewModel(WidgetViewModelDependencies dependencies);
    void start();

    /// Subscribes `handler` to `name` on the main executor; `flagKey` keeps only posts whose user info holds
    /// a Boolean under that key; `throttled` delivers at most one per kThrottleInterval.
    void subscribe(const char* name, std::optional<std::string> flagKey, bool throttled,
                   std::function<void(WidgetViewModel&)> handler);
    /// Starts `operation` in a main-executor task that keeps the model alive until it ends and drops its
    /// error.
    void startOperation(std::function<Task<void>(std::shared_ptr<WidgetViewModel>)> operation);
    /// Stamps the take's start on both clocks; clearTakeStart forgets it.
    void markTakeStarted();
    void clearTakeStart();
    /// The take's age on the continuous clock, when it has a start.
    std::optional<Clock::Duration> takeAge() const;
    /// Closes the take's overlays, awaits the controller's `teardown` (stop or cancel; when it answers that
    /// another operation tears the take down, logs `refusedMessage` and waits for that), and returns the
    /// widget to idle.
    Task<void> endTake(Task<bool> teardown, std::string refusedMessage);
    void scheduleDeferredCleanup();
    /// Something that cleanup releases was taken: the next clean-up has work to do.
    void markInUse() { cleanedUp_ = false; }
    void invalidateRestartTimer();
    bool isSessionRecording() const;

    Executor& mainExecutor_;
    Clock& clock_;
    UserDefaults& defaults_;
    NotificationCenter& notificationCenter_;
    AlertPresenter& alerts_;
    WindowListCache& windowList_;
    const QuorviaLogger logger_{"WidgetViewModel"};

    const std::shared_ptr<RecordingState> recordingState_;
    const std::shared_ptr<CameraControllerProtocol> cameraController_;
    const std::shared_ptr<AudioControllerProtocol> audioController_;
    const std::shared_ptr<AudioLevelsProvider> audioLevelsProvider_;
    const std::shared_ptr<RecordingControllerProtocol> recordingController_;
    const std::shared_ptr<APIService> apiService_;
    const std::shared_ptr<SQLiteService> sqliteService_;
    const std::shared_ptr<NetworkMonitor> networkMonitor_;
    const std::shared_ptr<WidgetTargetPicker> targetPicker_;
    const std::shared_ptr<WidgetDisplayLocator> displays_;
    const std::shared_ptr<AnnotationModel> annotationState_;
    const std::shared_ptr<AnnotationOverlayFactory> annotationOverlayFactory_;
    const std::shared_ptr<CameraBurnFactory> cameraBurn_;
    const std::shared_ptr<WidgetWindow> widgetWindow_;
    const EscMonitorFactory escMonitorFactory_;
    const std::function<void(std::string, std::string, double)> playSound_;
    const std::function<void()> undockWidget_;
    const std::function<void()> reopenWidgetWindow_;
    const std::function<bool()> screenCapturePreflight_;
    const std::function<Task<void>()> prewarmEnvironment_;

    std::optional<TaskHandle<void>> pendingTeardown_;
    bool capturePipelineStarted_ = false;
    /// Nothing was taken since the last clean-up began.
    bool cleanedUp_ = false;
    std::optional<TaskHandle<void>> cameraStateObserver_;
    std::optional<TaskHandle<void>> audioStateObserver_;
    std::optional<TaskHandle<void>> failedAudioObserver_;
    std::shared_ptr<RepeatingTimer> restartTimer_;
    std::shared_ptr<CameraBurnControls> cameraBurnController_;
    std::optional<CaptureTarget> pendingBurnTarget_;
    bool burnRevealPending_ = false;
    /// The notification subscriptions, kept for the life of the model.
    std::vector<ObserverToken> cancellables_;
    bool includeOwnWindowsInCaptureSeen_ = false;
    /// The continuous-clock instant beside recordingStartedAt: a wall clock set back or forward never
    /// changes a take's age.
    std::optional<Clock::ContinuousTime> recordingStartedAtInstant_;

    // --- annotation, menus, observers, devices ---
    void playBump();
    /// Resumes on a later turn of the main executor (where the platform queues a block on the main queue).
    Task<void> nextMainTurn();
    /// Shows `alert` (a sheet on `sheetHost`'s window when there is one open, else application-modal) and
    /// resumes with the answer. The alert stays up until answered, whatever happens to the asking task.
    Task<int> presentAlert(Alert alert, WidgetWindow* sheetHost);
    /// Runs `action` in a main-executor task of its own and waits for it; its failure is dropped.
    Task<void> carryOut(std::function<Task<void>(std::shared_ptr<WidgetViewModel>)> action);
    Task<void> runRecordAction(std::function<Task<void>(std::shared_ptr<WidgetViewModel>)> start);
    /// Waits 0.1 s (a cancelled wait counts as finished), then attaches the microphone's output.
    Task<void> ensureAudioOutputShortly();
    /// Which of the camera and microphone the widget shows as selected.
    struct SelectedDevices {
        bool camera = false;
        bool microphone = false;
    };
    SelectedDevices selectedDevices() const;
    /// Whether every device of `wanted` is running.
    bool devicesLive(SelectedDevices wanted) const;
    /// Before a take: starts a device of `wanted` that is not running. False when one still does not run (or
    /// was given up meanwhile): its device alert tells the user, and the take must not start.
    Task<bool> startSelectedDevices(SelectedDevices wanted);
    void setOverlayInteractive(AnnotationOverlay& overlay, bool interactive);
    void removeEscMonitor(const AnnotationOverlay& overlay);
    void appendOverlay(std::shared_ptr<AnnotationOverlay> overlay);
    void refreshContentFilterSoon();
    static Task<void> failedAudioObserverBody(std::weak_ptr<WidgetViewModel> weak);
    static Task<void> cameraStateObserverBody(std::weak_ptr<WidgetViewModel> weak);
    static Task<void> audioStateObserverBody(std::weak_ptr<WidgetViewModel> weak);
    Task<void> handleCameraStateChange(std::shared_ptr<CameraControllerProtocol> controller);
    Task<void> handleAudioStateChange(std::shared_ptr<AudioControllerProtocol> controller);

    /// The Esc monitor of each overlay that takes the mouse.
    std::vector<std::pair<const AnnotationOverlay*, std::shared_ptr<void>>> escMonitors_;
    /// The registration of the sign-in observation.
    ObserverToken authenticationTracking_;

    // --- end of annotation, menus, observers, devices ---
};

} // namespace qv
