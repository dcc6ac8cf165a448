#pragma once

// The one place where the widget's recording stack is put together: the session state, the level provider,
// the camera and microphone controllers, the capture engine with the screen controller, the sample sink with
// the camera and microphone bridge, the activity loggers, the recording controller and the view model.

#include "core/recording/FragmentRecorder.h"
#include "platform/async/Task.h"
#include "platform/base/Locked.h"
#include "platform/base/ObserverToken.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/session/ActivityLogFile.h"
#include "widget/session/RecordingBounds.h"
#include "widget/session/RecordingControllerSeams.h"
#include "widget/targets/Screens.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <functional>
#include <memory>
#include <vector>

namespace qv {

class AVFoundationWrapper;
class AudioController;
class AudioLevelsProvider;
class CameraController;
class CaptureDeviceProvider;
class CaptureInventory;
class CaptureWindowLayer;
class KeyboardLogging;
class MouseLogging;
class PowerAssertion;
class ProjectService;
class RecordingController;
class RecordingSampleSink;
class ScreenCapture;
class ScreenController;

/// The services the application's container made before the widget, shared with the widget's stack.
struct WidgetServices {
    std::shared_ptr<APIService> apiService;
    std::shared_ptr<SQLiteService> sqliteService;
    std::shared_ptr<NetworkMonitor> networkMonitor;
    std::shared_ptr<ProjectService> projectService;
    std::shared_ptr<SignInStatus> authenticationDataSource;
    std::shared_ptr<RecordingUpdateGate> updateManager; // optional
};

/// The platform under the stack. The application hands in the real facilities (the X11 screen capture, the
/// V4L2 cameras, the sound server's microphones, the Qt window layer, the browser and alert front end); a
/// test hands in the synthetic screen, the test-pattern camera, a tone microphone on a private sound server
/// and doubles of the front end. Pointers left null take the program's default where one is named; every
/// other member must be given. Everything given must outlive the stack.
struct WidgetPlatform {
    Executor* mainExecutor = nullptr;                 // MainExecutor::get()
    Executor* underlying = nullptr;                   // ThreadPool::shared()
    Clock* clock = nullptr;                           // Clock::current()
    UserDefaults* defaults = nullptr;                 // UserDefaults::standard()
    NotificationCenter* notificationCenter = nullptr; // NotificationCenter::defaultCenter()
    NotificationCenter* workspaceCenter = nullptr;    // workspaceNotificationCenter(): sleep and wake
    NotificationCenter* deviceCenter = nullptr; // capture sessions' and devices' notices (default centre)
    PowerAssertion* powerAssertion = nullptr;
    ScreenCapture* screenCapture = nullptr;
    CaptureDeviceProvider* cameras = nullptr;
    CaptureDeviceProvider* microphones = nullptr;
    std::shared_ptr<const CaptureInventory> inventory;
    std::shared_ptr<CaptureWindowLayer> windowLayer;
    /// The capture engine's queues and machine facts (defaults: its own queues; the preferences and clock
    /// above).
    CaptureEngineOptions captureEngine;
    /// The recorders' writers, queues and clocks (defaults: the FFmpeg writers on their own queues).
    RecorderOptions recorderOptions;
    /// Browser, clipboard, notifications, sounds and alerts of the recording controller.
    std::shared_ptr<RecordingFeedback> feedback;
    /// The picker's selection overlays as the recording controller closes them.
    std::shared_ptr<RecordingSelectionOverlays> selection;
    /// The activity loggers' raw input (defaults: XInput 2 of $DISPLAY).
    std::function<std::shared_ptr<MouseLogging>()> makeMouseLogging;
    std::function<std::shared_ptr<KeyboardLogging>()> makeKeyboardLogging;
    /// Burns the annotation strokes into the frames of a window recorded on its own (none: such a take
    /// carries no strokes).
    WindowAnnotationCompositorFactory windowAnnotationCompositors;
    /// The view model's own platform seams (picker, displays, annotation, camera burn, widget window,
    /// sounds, alerts ...). The composition fills in the stack's parts and the services, and the bundle's
    /// sounds when no sound player is given; whatever else is set here is passed on unchanged.
    WidgetViewModelDependencies viewModel;
};

/// The recorded region of a take for the activity loggers: the screen controller's facts about its target
/// turned into a bounds handler once, at the start of logging, over the screens of that moment.
class ScreenActivityBounds final : public ActivityBounds {
public:
    ScreenActivityBounds(RecordingBoundsHandler handler, std::vector<ScreenDescription> screens);
    bool contains(Point global) const override;
    std::optional<Point> recordingPoint(Point global) const override;

    const RecordingBoundsHandler& handler() const { return handler_; }

private:
    RecordingBoundsHandler handler_;
    std::vector<ScreenDescription> screens_;
};

/// The widget's stack, built once per process by makeWidget and kept by the application's container for
/// the life of the process. Every reference back to the recording controller (the capture engine's
/// delegate, the sample sink's callbacks, the controller's start-up task) is weak, so no strong cycle exists.
class WidgetComposition : public std::enable_shared_from_this<WidgetComposition> {
public:
    /// Builds the whole stack and returns it with its view model ready for use. On the main thread.
    static std::shared_ptr<WidgetComposition> makeWidget(WidgetServices services, WidgetPlatform platform);
    /// Runs the view model's clean-up on the main executor; the application runs it whenever the widget
    /// window closes.
    static Task<void> runCleanupTask(std::shared_ptr<WidgetViewModel> viewModel);

    ~WidgetComposition();
    WidgetComposition(const WidgetComposition&) = delete;
    WidgetComposition& operator=(const WidgetComposition&) = delete;

    const std::shared_ptr<RecordingState>& recordingState() const { return recordingState_; }
    const std::shared_ptr<AudioLevelsProvider>& audioLevelsProvider() const { return audioLevelsProvider_; }
    const std::shared_ptr<CameraController>& cameraController() const { return cameraController_; }
    const std::shared_ptr<AudioController>& audioController() const { return audioController_; }
    const std::shared_ptr<CaptureEngine>& captureEngine() const { return captureEngine_; }
    const std::shared_ptr<ScreenController>& screenController() const { return screenController_; }
    const std::shared_ptr<RecordingSampleSink>& sampleSink() const { return sampleSink_; }
    const std::shared_ptr<AVFoundationWrapper>& frameBridge() const { return frameBridge_; }
    const std::shared_ptr<RecordingController>& recordingController() const { return recordingController_; }
    const std::shared_ptr<WidgetViewModel>& viewModel() const { return viewModel_; }

private:
    class EngineDelegate;

    WidgetComposition() = default;
    /// The controller with its screen side, sink, bridge and loggers; its start-up task is started.
    void makeRecordingController(const WidgetServices& services, WidgetPlatform& platform);
    std::shared_ptr<const ActivityBounds> activityBounds(Size screenSize) const;

    std::shared_ptr<RecordingState> recordingState_;
    std::shared_ptr<AudioLevelsProvider> audioLevelsProvider_;
    std::shared_ptr<CameraController> cameraController_;
    std::shared_ptr<AudioController> audioController_;
    std::shared_ptr<CaptureEngine> captureEngine_;
    std::shared_ptr<ScreenController> screenController_;
    std::shared_ptr<RecordingSampleSink> sampleSink_;
    std::shared_ptr<AVFoundationWrapper> frameBridge_;
    std::shared_ptr<EngineDelegate> engineDelegate_;
    std::shared_ptr<RecordingController> recordingController_;
    std::shared_ptr<WidgetViewModel> viewModel_;
    std::shared_ptr<CaptureWindowLayer> windowLayer_;
    /// The screens as the main thread last saw them: the loggers start on the controller's strand, where
    /// the window layer may not be asked.
    std::shared_ptr<Locked<std::vector<ScreenDescription>>> screens_;
    ObserverToken screensRefresh_;
};

} // namespace qv
