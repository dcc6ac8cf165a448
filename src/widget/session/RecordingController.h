#pragma once

#include "core/foundation/ProjectStateDelegate.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/foundation/Resolution.h"
#include "core/model/CaptureSpec.h"
#include "core/model/ProjectJson.h"
#include "core/recording/AudioChannelPolicy.h"
#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/FragmentRecorder.h"
#include "core/recording/MasterClock.h"
#include "core/recording/SleepPreventer.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "platform/async/SequenceChecker.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Locked.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/PowerAssertion.h"
#include "widget/session/CountInGate.h"
#include "widget/session/RecordingControllerProtocol.h"
#include "widget/session/RecordingControllerSeams.h"
#include "widget/session/RecordingExpectations.h"
#include "widget/session/RecordingManagerState.h"
#include "widget/session/Take.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class APIService;
class AudioControllerProtocol;
class CameraControllerProtocol;
class NetworkMonitor;
class ProjectService;
class ProjectState;
class RecorderShared;

/// A held process activity (a user-initiated activity that keeps the system from idle sleep while a take
/// runs): an assertion of the power manager with the activity's reason, given back when the token goes.
class RecordingActivityToken {
public:
    static constexpr const char* kType = "UserInitiatedActivity";

    RecordingActivityToken(PowerAssertion& powerAssertion, std::string reason);
    ~RecordingActivityToken();
    RecordingActivityToken(const RecordingActivityToken&) = delete;
    RecordingActivityToken& operator=(const RecordingActivityToken&) = delete;

    const std::string& reason() const noexcept { return reason_; }

private:
    PowerAssertion& powerAssertion_;
    std::string reason_;
    std::uint32_t id_ = 0;
};

/// One elapsed-time value of a running take, tagged with the take it belongs to, so that a value yielded
/// just before a stop never brings a finished take back to the widget.
struct ElapsedTick {
    std::uint64_t take = 0;
    double seconds = 0;
};

/// A failure of a take as its reporter hands it in.
struct RecordingFailure {
    std::exception_ptr error;
    std::optional<std::string> message;
    RecordingFailType type = RecordingFailType::video;
    /// The take the reporter belongs to; none means the current take.
    std::shared_ptr<RecordingManagerState> session;
    bool screenPermissionLost = false;
};

/// Everything the controller is built over. Pointers left null take the program's default where one exists;
/// the collaborators without a default must be given.
struct RecordingControllerDependencies {
    Executor* underlying = nullptr;   // runs the controller's strand and its tasks (ThreadPool::shared())
    Executor* mainExecutor = nullptr; // the session state, overlays and alerts live there (MainExecutor)
    Clock* clock = nullptr;           // Clock::current()
    UserDefaults* defaults = nullptr; // UserDefaults::standard()
    NotificationCenter* notificationCenter = nullptr; // NotificationCenter::defaultCenter()
    NotificationCenter* workspaceCenter = nullptr;    // workspaceNotificationCenter(): sleep and wake
    std::function<int()> thermalState;                // DeviceCapabilities::thermalState()
    PowerAssertion* powerAssertion = nullptr;         // required: the sleep assertion and the activity
    RecorderOptions recorderOptions;                  // the recorders' writers, queues and clocks

    std::shared_ptr<APIService> apiService;
    std::shared_ptr<SessionRecordingState> recordingState;
    std::shared_ptr<CameraControllerProtocol> cameraController;
    std::shared_ptr<AudioControllerProtocol> audioController;
    std::shared_ptr<NetworkMonitor> networkMonitor; // optional
    std::shared_ptr<ProjectService> projectService;
    std::shared_ptr<RecordingUpdateGate> updateManager; // optional
    std::shared_ptr<ProjectState> projectState;         // a new one when null
    std::shared_ptr<RecordingScreenCapture> screenCapture;
    std::shared_ptr<RecordingSampleRouting> sampleSink;
    std::shared_ptr<RecordingFrameBridge> frameBridge;
    std::shared_ptr<RecordingActivityLogger> mouseLogging;
    std::shared_ptr<RecordingActivityLogger> keyboardLogging;
    std::shared_ptr<RecordingSelectionOverlays> selection;
    std::shared_ptr<RecordingFeedback> feedback;
    /// Makes the compositor that burns annotation strokes into a plain window recording (none: no
    /// compositor).
    WindowAnnotationCompositorFactory windowAnnotationCompositorFactory;
};

/// The one object that drives a take: it owns the take's project, the per-stream recorders, the master clock,
/// the sample sink's snapshot and the health tasks, and it is the only component the widget talks to when it
/// starts, pauses, resumes, restarts, cancels or stops a take (RecordingControllerProtocol).
///
/// An actor: every operation runs on its strand and may interleave with others at each await. Each start
/// makes a fresh Take current before its first await (Take.h: the take's claim, recorders, first frames and
/// pauses); the controller keeps what outlives takes. An operation of one take keeps its Take and, after each
/// await at which a newer take could have started, looks at how it stands; superseded, it stands down without
/// touching the newer take or the user interface. Only one teardown runs per take: stop, cancel, failure and
/// the duration limit claim it and the losers return.
///
/// The operations live in files by subject:
///   RecordingController.cpp          construction, sink callbacks, target geometry, key display, annotation
///                                    strokes, the audio-detection flag
///   RecordingControllerScreenStart.cpp, RecordingControllerCameraStart.cpp
///                                    the two starts
///   RecordingControllerGoLive.cpp    what every start shares (the opening of a take, the go-live in its
///                                    phases), and the clean-up of a failed start
///   RecordingControllerFirstFrames.cpp, RecordingControllerCountIn.cpp
///                                    the first-frame barrier and the count-in barrier
///   RecordingControllerPause.cpp, RecordingControllerRestart.cpp
///   RecordingControllerStop.cpp      stop and the completion for the user
///   RecordingControllerCancel.cpp    cancel and ensure-stopped
///   RecordingControllerTeardown.cpp  what stop and cancel share: the teardown of a live take, the release of
///                                    the recorders, the delayed deletion of a discarded recording
///   RecordingControllerFailure.cpp   the failure intake and alert, the release of a start's resources
///   RecordingControllerIntake.cpp    camera output, observers, sleep, capture-engine errors, metering, the
///                                    project-state delegate
///   RecordingControllerWatchdogs.cpp elapsed time, parts flow, buffer-pool statistics, storage log
///   RecordingControllerAudio.cpp     audio recorders, audio output and reconnection, the sink snapshot
///   RecordingControllerBounds.cpp    recording bounds
///   RecordingControllerSupport.cpp   pre-flight, the activity loggers' start and stop
class RecordingController final : public RecordingControllerProtocol,
                                  public ProjectStateDelegate,
                                  public std::enable_shared_from_this<RecordingController> {
public:
    using FailType = RecordingFailType;

    static constexpr Clock::Duration kWarmUpTick = std::chrono::milliseconds(500);
    static constexpr Clock::Duration kWarmUpWarning = std::chrono::seconds(12);
    static constexpr Clock::Duration kFirstFrameTimeout = std::chrono::seconds(15);
    static constexpr Clock::Duration kSteadinessCap = std::chrono::seconds(3);
    static constexpr double kRecentDeliverySeconds = 1.5;
    static constexpr Clock::Duration kCompositedFrameTimeout = std::chrono::milliseconds(250);
    static constexpr Clock::Duration kFailureTeardownPoll = std::chrono::milliseconds(500);
    static constexpr int kFailureTeardownPolls = 10;
    /// How often a stop looks whether the microphone's sound up to the end of the take has arrived, besides
    /// being told when it has.
    static constexpr Clock::Duration kSoundCatchUpPoll = std::chrono::milliseconds(20);
    static constexpr Clock::Duration kCompletionWait = std::chrono::seconds(3);
    static constexpr std::int64_t kCompletionWaitThresholdMs = 15000;
    static constexpr Clock::Duration kDiscardDeletionDelay = std::chrono::milliseconds(300);
    /// Posted on the default centre when the machine's thermal state changes (user info "thermalState": the
    /// new raw state, 0 nominal ... 3 critical).
    static constexpr const char* kThermalStateDidChangeNotification = "thermalStateDidChange";

    static std::shared_ptr<RecordingController> make(RecordingControllerDependencies dependencies);
    ~RecordingController() override;
    RecordingController(const RecordingController&) = delete;
    RecordingController& operator=(const RecordingController&) = delete;

    // ---- RecordingControllerProtocol ----------------------------------------------------------------------
    Task<void> ensureCameraOutput() override;
    Task<bool> ensureAudioOutput() override;
    Task<bool> runPreflightChecks() override;
    Task<void> startRecording(CaptureSpec spec, std::optional<Clock::ContinuousTime> countInStart) override;
    Task<void> startCameraRecording() override;
    Task<bool> stopRecording() override;
    Task<void> ensureStopped() override;
    Task<bool> cancelRecording() override;
    Task<void> pauseRecording() override;
    Task<void> resumeRecording() override;
    Task<void> restartRecording() override;
    Task<void> refreshContentFilter() override;
    Task<std::optional<Rect>> recordingBounds() override;
    Task<std::optional<std::uint32_t>> keyDisplayId() override;
    void updateAnnotationStrokes(const std::vector<AnnotationStroke>& strokes) override;
    Task<bool> reconnectAudio() override;
    bool failedToDetectAudio() const override;

    using RecordingControllerProtocol::startRecording;

    // ---- Take life cycle ----------------------------------------------------------------------------------
    /// Ends the take normally and completes it for the user (share link, clipboard, notification, pages).
    /// `teardownClaimed`: the caller already holds the take's claim. `session`: the take (none: the current).
    /// False only when the claim was refused.
    Task<bool> stopRecording(bool teardownClaimed, std::shared_ptr<RecordingManagerState> session);
    /// The intake of every failure of a running take: claims the teardown, tears down within 5 s, returns the
    /// widget to idle and shows the failure alert.
    Task<void> handleFailure(RecordingFailure failure);
    /// The undo of a take that never went live; `discardProject` also deletes its rows, files and backend
    /// recording.
    Task<void> releaseStartupResources(bool discardProject, std::shared_ptr<RecordingManagerState> session);
    /// The camera-only start's work (run as the recording task).
    Task<void> beginCameraRecording();

    /// The state of the current take, for its operations and for tests.
    Task<std::shared_ptr<RecordingManagerState>> currentSession();
    /// Mirrors of the take's flags, readable from any thread.
    bool isRecordingNow() const noexcept { return isRecordingMirror_.load(); }
    bool isPausedNow() const noexcept { return isPausedMirror_.load(); }

    // ---- First frames -------------------------------------------------------------------------------------
    Task<void> waitForFirstCameraFrame();
    Task<void> waitForFirstScreenFrame();
    Task<void> waitForFirstAudioFrame();
    Task<void> waitForFirstSystemFrame();
    Task<void> markFirstCameraFrameReceived();
    Task<void> markFirstScreenFrameReceived();
    Task<void> markFirstAudioFrameReceived();
    Task<void> markFirstSystemFrameReceived();
    /// The barrier: waits for the first frame of every expected source (3 s steadiness cap for camera and
    /// microphone in a screen take, warning at 12 s, gives up at 15 s); returns the sources still missing.
    Task<std::vector<RecordingStartupSource>> awaitFirstFrames(bool screen, bool camera, bool mic,
                                                               bool systemAudio);
    Task<void> checkCameraEffects();
    /// Prepares a new take: resumes every waiter, clears the four flags and the sink's first-frame signals.
    /// On the strand.
    void resetFirstFrameState();

    // ---- Count-in -----------------------------------------------------------------------------------------
    /// For a take that captures the screen: waits at most 0.25 s for a frame composited after this moment.
    Task<void> awaitCountInBarrier(bool screenCaptured);

    // ---- Health, events and audio (their own files) -------------------------------------------------------
    Task<void> setUpMonitoring();
    Task<void> consumeElapsedTime(ElapsedTick tick);
    Task<void> handleSystemSleep();
    /// Reports a change of the machine's thermal state during a take; never stops it.
    Task<void> handleThermalStateChange();
    Task<void> handleCaptureEngineError(std::exception_ptr error, bool screenPermissionLost);
    Task<void> processMicMetering(SampleBuffer buffer);
    Task<void> projectStateDidSetTimestamp() override;
    Task<void> startPartsFlowWatchdog(std::shared_ptr<RecordingManagerState> session);
    /// Cancels the parts-flow watchdog and the buffer-pool statistics; never suspends. On the strand, as is
    /// startBufferPoolStats.
    void stopHealthMonitors();
    void startBufferPoolStats();
    Task<void> logScreenFailureStorage();
    Task<std::shared_ptr<AudioFragmentRecorder>>
    makeMicrophoneRecorder(std::filesystem::path outputDirectory,
                           std::shared_ptr<RecordingManagerState> session);
    Task<std::shared_ptr<AudioFragmentRecorder>>
    makeSystemSoundRecorder(std::filesystem::path outputDirectory,
                            std::shared_ptr<RecordingManagerState> session);
    /// Waits (2 s at most) for an audio output configuration already in progress; whether it left an output.
    Task<bool> awaitAudioOutputConfiguration();
    /// The capture format of the microphone output from the device's `capabilities`: a running take keeps the
    /// format its microphone recorder was made for. On the strand.
    void settleCaptureAudioFormat(std::optional<std::pair<double, int>> capabilities);
    /// Publishes the take's flags, anchors and recorders to the sample sink. On the strand.
    void updateSampleSinkSnapshot();
    Task<void> startActivityLogging(std::filesystem::path takeFolder, Size screenSize);

    // ---- Target geometry ----------------------------------------------------------------------------------
    /// The current window's frame for a window take (its crop when it has one); none for a display take.
    Task<std::optional<Rect>> windowCaptureBounds();
    /// For a plain window take (no display in the target) with a window spec: a compositor for frames of
    /// `outputWidth` x `outputHeight` and its frame transform; otherwise none (and no compositor is kept).
    /// On the strand.
    FragmentRecorder::VideoFrameTransform makeWindowAnnotationCompositor(double outputWidth,
                                                                         double outputHeight);
    /// Posts "menuStateChanged" with {"isRecording": recording}.
    void postMenuStateChanged(bool recording);

    /// The take's master clock (created on first use, re-anchored at each go-live). On the strand.
    std::shared_ptr<MasterClock> masterClock();
    const std::shared_ptr<ProjectState>& projectState() const noexcept { return projectState_; }
    const RecordingControllerDependencies& dependencies() const noexcept { return deps_; }
    Executor& executor() noexcept { return executor_; }

private:
    explicit RecordingController(RecordingControllerDependencies dependencies);
    void installSinkCallbacks();

    /// What goLive is started with by each of its callers.
    enum class StartKind { screen, camera, restart };
    struct GoLiveRequest {
        StartKind kind = StartKind::screen;
        std::shared_ptr<Take> take;
        CountInGate gate;
        std::string packageName;
        std::optional<CaptureSpec> spec; // whose layout names the project's layout
    };
    /// The go-live of one take, phase by phase (RecordingControllerGoLive.cpp).
    class GoLive;
    Task<void> goLive(GoLiveRequest request);
    /// The clean-up of a start whose writer start or count-in wait threw (the error is rethrown by the
    /// caller).
    Task<void> cleanUpFailedStart(StartKind kind, std::shared_ptr<Take> take, std::exception_ptr error);
    /// The opening every start shares, before its first await: holds off sleep, takes the activity with
    /// `activityReason`, and makes a fresh take current. Returns the new take.
    std::shared_ptr<Take> beginTake(const char* activityReason);
    /// Clears the limit shown by the last take and creates the take's project; the package name, or none
    /// when a newer take started meanwhile.
    Task<std::optional<std::string>> openTakeProject(std::shared_ptr<Take> take);
    /// The recording restart replaces: its recorders finished, its project saved. None when the take ended
    /// or was superseded meanwhile.
    Task<std::optional<ProjectJson>> closeRecordingForRestart(std::shared_ptr<Take> take);
    /// The go-live of a restart; one that throws ends the take through the failure intake, then rethrows.
    Task<void> goLiveAgain(GoLiveRequest request);

    /// Drops the current take's recorders, the window compositor, the buffer caches and the frame streams
    /// that fed them; returns the recorders dropped, for the caller to finish. Never suspends; on the strand.
    TakeRecorders releaseRecorders();

    /// How a live take ends: kept and completed for the user, or discarded.
    enum class TakeEnding { stop, cancel };
    /// The teardown of a live take that stop and cancel share, the take's claim held: the take's holds on
    /// sleep, activity, loggers and updates go, the recorders finish, the pipeline goes quiet and the
    /// recorders are released, then the teardown is marked completed and the pause cleared. False when a
    /// newer take started meanwhile: it stood down (marking this take's teardown completed) without touching
    /// the newer take.
    Task<bool> tearDownLiveTake(std::shared_ptr<RecordingManagerState> session, TakeEnding ending);
    /// The first part of a teardown, without suspending until the loggers stop: the take ends in the sink
    /// at `end` (a stop), the monitors and the first-frame waits go, then the holds on sleep, activity,
    /// loggers, updates and the menu.
    Task<void> releaseLiveHolds(TakeEnding ending, MediaTime end);
    /// Finishes a stopped take's recorders (there must be a sample sink): the screen and the camera at once,
    /// the microphone and the system sound once the microphone's sound up to `end` has arrived.
    Task<void> finishAtTakeEnd(TakeRecorders recorders, MediaTime end);
    Task<void> finishSoundOnceCaughtUp(TakeRecorders sound, MediaTime end);
    /// Waits until the microphone's sound up to `end` has arrived in the sample sink (there must be one), or
    /// the wait is cancelled.
    Task<void> awaitSoundCatchUp(MediaTime end);
    /// A teardown that found its take superseded: it completes the take's teardown and touches nothing else.
    Task<bool> standDownTeardown(std::shared_ptr<RecordingManagerState> session, TakeEnding ending);
    /// The take ran `active` seconds, at least the hour: its stop shows the limit reached; a take whose
    /// claimed teardown never completes is stopped once past the zombie limit.
    Task<void> stopAtDurationLimit(double active);
    /// Stops the mouse and keyboard loggers.
    Task<void> stopActivityLogging();
    /// Lets the auto-updater go on once no take holds it (on the main executor).
    Task<void> resumeUpdates();
    Task<void> complete();
    /// The completion of a take with a share link: its page, the clipboard and the notification, as the
    /// preferences say.
    void shareCompletedTake(const std::string& website, const std::string& backendShareId,
                            std::int64_t durationMs);
    void openUploadsPage(const std::string& website);
    /// 0.3 s from now, on the main executor: deletes the recording's queue rows, backend recording and
    /// package folder, unless the controller is gone by then.
    void scheduleRecordingDeletion(std::string uuid, std::optional<std::string> recordingId,
                                   std::optional<std::string> packageName);
    void notifyCompletion(std::string title, std::string subtitle, std::string body,
                          std::optional<std::string> url);
    void openInBrowser(const std::string& url);
    /// Steps 9 to 11 of a failure: the claimed take's teardown runs on its own, and the failure waits for it
    /// at most 5 s; past that the pipeline is silenced and the teardown marked completed.
    Task<void> awaitFailureTeardown(std::shared_ptr<RecordingManagerState> take);
    Task<void> presentFailureAlert(bool isWindowCapture, std::optional<std::string> message, FailType type,
                                   bool screenPermissionLost, std::exception_ptr error);

    // The barrier's parts, each on the take the barrier waits for.
    Task<void> waitForFirstFrame(std::shared_ptr<Take> take, RecordingStartupSource source);
    Task<void> waitForSteadyFirstFrame(std::shared_ptr<Take> take, RecordingStartupSource source);
    Task<void> waitForAllFirstFrames(std::shared_ptr<Take> take, StartupFlags expected);
    /// Runs the 0.5 s watch of a barrier until cancelled or nothing is pending.
    static Task<void> warmUpWatch(std::weak_ptr<RecordingController> weak, std::shared_ptr<Take> take,
                                  StartupFlags expected);
    std::vector<RecordingStartupSource> pendingStartupSourcesNow(const Take& take,
                                                                 StartupFlags expected) const;
    /// Shows the display names of the sources a starting take still waits for.
    Task<void> showWaitingOn(std::vector<std::string> sources);
    /// The current take's camera, screen, microphone and system-sound marks, in that order, without
    /// suspending.
    void markAllFirstFramesReceived();
    bool screenFirstFrameDelivered() const;

    bool isCurrent(const std::shared_ptr<RecordingManagerState>& session) const {
        onStrand_.check();
        return take_->owns(session);
    }
    /// The current take when it is the one `session` names; none for a superseded take.
    std::shared_ptr<Take> takeOf(const std::shared_ptr<RecordingManagerState>& session) const {
        return isCurrent(session) ? take_ : nullptr;
    }
    void setRecording(bool recording) {
        onStrand_.check();
        take_->setRecording(recording);
        mirrorTakeState();
    }
    /// Copies the current take's flags to the mirrors read off the strand.
    void mirrorTakeState() {
        onStrand_.check();
        isRecordingMirror_.store(take_->isRecording());
        isPausedMirror_.store(take_->isPaused());
    }
    /// The current take's flags to the mirrors, and its state to the sample sink.
    void publishTakeState() {
        mirrorTakeState();
        updateSampleSinkSnapshot();
    }
    /// Recorder callbacks: read the mirrors through a weak reference.
    FragmentRecorder::GetRecordingState recordingStateReader();
    FragmentRecorder::UpdateTimer elapsedTimeWriter();
    SleepPreventer& sleepPreventer();
    /// Runs `fn` on the main executor; the caller continues on its own executor afterwards.
    Task<void> onMain(std::function<void()> fn);

    // Fixed at construction.
    RecordingControllerDependencies deps_;
    Executor& underlying_;
    Executor& mainExecutor_;
    Clock& clock_;
    UserDefaults& defaults_;
    NotificationCenter& notificationCenter_;
    SerialExecutor executor_;
    // Debug builds stop when the controller's state is touched off its strand.
    SequenceChecker onStrand_{executor_};
    const QuorviaLogger logger_{"RecordingController"};
    std::shared_ptr<ProjectState> projectState_;
    std::shared_ptr<RecorderShared> recorderShared_;

    // Everything below is touched only on the strand unless it says otherwise.

    // ---- The take: replaced by each start (beginTake), claimed by one teardown. ----
    std::shared_ptr<Take> take_;
    std::uint64_t takeNumber_ = 0; // counts takes; tags the elapsed ticks
    /// The camera-only start running as a task (cancel and the start's undo cancel it).
    TaskHandle<void> recordingTask_;
    std::optional<CaptureSpec> previousSpec_; // the last screen take's, for a restart
    RecordingExpectations expectations_;
    bool recordingCreationRequested_ = false; // one backend creation request per take
    /// The take a stop or cancel found already claimed; ensureStopped waits for its teardown.
    std::shared_ptr<RecordingManagerState> lastGateRejectedSession_;
    /// Held from a start until its take ends (sleepPreventer() makes it on first use).
    std::unique_ptr<SleepPreventer> sleepPreventer_;
    std::unique_ptr<RecordingActivityToken> recordingActivity_;

    // ---- Capture: the takes' timing and what shapes their samples. ----
    std::shared_ptr<MasterClock> masterClock_;
    // Also read by updateAnnotationStrokes from the main thread.
    Locked<std::shared_ptr<WindowAnnotationCompositor>> windowAnnotationCompositor_;
    std::optional<AudioCaptureFormat> activeCaptureAudioFormat_;
    bool isConfiguringAudioOutput_ = false;

    // ---- Watchdogs and the machine's events: started with the controller or the take, cancelled by
    // stopHealthMonitors and the destructor. ----
    TaskHandle<void> timeConsumerTask_;
    TaskHandle<void> partsFlowTask_;
    TaskHandle<void> bufferPoolStatsTask_;
    bool zombieForceStopAttempted_ = false;
    ObserverToken systemWillSleepObserver_;
    ObserverToken thermalStateObserver_;
    bool thermalWasElevated_ = false;

    // ---- Feedback to the widget and the recorders' queues, read from any thread. ----
    AsyncStream<ElapsedTick> timeStream_{StreamBuffering::newest(1)};
    std::atomic<bool> isRecordingMirror_{false};
    std::atomic<bool> isPausedMirror_{false};
};

} // namespace qv
