#pragma once

// What the recording controller needs of the parts around it, each behind a small interface so that the
// controller can be driven with doubles on the manual executor and clock, and so that its collaborators can
// be built separately: the widget's session state, the screen capture (the screen controller with its capture
// engine), the sample sink with the camera and microphone bridge, the activity loggers, the auto-updater, the
// window picker's overlays, and what the user is shown (browser, clipboard, notification, sound, alerts).

#include "core/model/CaptureSpec.h"
#include "core/model/DeviceSpec.h"
#include "core/model/RecordingType.h"
#include "core/recording/AudioFragmentRecorder.h"
#include "core/recording/FragmentRecorder.h"
#include "platform/async/Clock.h"
#include "platform/async/Task.h"
#include "platform/base/Geometry.h"
#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/session/CountInGate.h"
#include "widget/session/RecordingExpectations.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class CaptureVideoDataOutput;

/// The widget's session state: idle, preparing, recording with the elapsed whole seconds, or paused.
struct SessionState {
    enum class Kind { idle, preparing, recording, paused };
    Kind kind = Kind::idle;
    double elapsed = 0; // whole seconds, while recording

    static SessionState idle() { return {Kind::idle, 0}; }
    static SessionState preparing() { return {Kind::preparing, 0}; }
    static SessionState recording(double elapsed) { return {Kind::recording, elapsed}; }
    static SessionState paused() { return {Kind::paused, 0}; }
    friend bool operator==(const SessionState&, const SessionState&) = default;
};

/// What the controller reads and writes of the widget's observable session state. Every member runs on the
/// main executor only; setters tell observers only of real changes.
class SessionRecordingState {
public:
    virtual ~SessionRecordingState() = default;

    virtual SessionState sessionState() const = 0;
    /// idle and preparing also clear isPipelineActive and startupWaitingOn.
    virtual void setSessionState(SessionState state) = 0;
    /// recording with the whole seconds; nothing when it already shows that second.
    virtual void updateElapsed(double seconds) = 0;
    virtual void setRecordingLimitReached(bool reached) = 0;
    /// The display names of the sources a starting take still waits for.
    virtual void setStartupWaitingOn(std::vector<std::string> sources) = 0;
    virtual void setPipelineActive(bool active) = 0;
    /// The pixel size of the take's screen video, written by the screen capture at each capture start.
    virtual Size screenSize() const = 0;
};

/// The screen side of a take: the screen capture controller with the capture engine it runs. Called on the
/// controller's strand; implementations serialise their own work.
class RecordingScreenCapture {
public:
    /// Called when the capture stream ends in error: the error (may be null) and its message.
    using OnStreamTerminated =
        std::function<Task<void>(std::exception_ptr error, std::optional<std::string> message)>;

    virtual ~RecordingScreenCapture() = default;

    /// Records the target and the burn decision (and reconfigures a stream that already runs); throws only
    /// what that reconfiguration throws.
    virtual Task<void> prepareCapture(CaptureTarget target, bool burnAnchoredWindowCapture) = 0;
    virtual bool isMainDisplayP3() = 0;
    /// Returns once the stream has started, at once when capture already runs, or after it gave up. Sets the
    /// session state's screen size; calls `onStreamTerminated` when the stream later ends in error.
    virtual Task<void> startCapturingScreen(OnStreamTerminated onStreamTerminated, bool supportsP3) = 0;
    /// Stops the stream (bounded) and forgets it.
    virtual Task<void> stopCapturingScreen() = 0;
    virtual bool isRunning() const = 0;

    virtual std::optional<CaptureTarget> captureTarget() const = 0;
    virtual std::optional<DisplaySpec> displaySpec() const = 0;
    virtual std::optional<WindowSpec> windowSpec() const = 0;
    virtual std::optional<AreaSpec> areaSpec() const = 0;
    virtual bool supportsP3() const = 0;
    virtual std::optional<std::uint32_t> keyDisplayId() const = 0;
    /// The frame of the display that shows the target in global coordinates, when known.
    virtual std::optional<Rect> targetDisplayFrame() const = 0;
    /// The window server's current frame of the target window (global coordinates), when it reports one.
    virtual std::optional<Rect> currentWindowFrame() const = 0;

    /// Builds a new content filter for the current target from shareable content enumerated no earlier than
    /// `notBefore`, and applies it to the running stream; throws what either step throws.
    virtual Task<void> refreshContentFilter(Clock::ContinuousTime notBefore) = 0;

    /// The engine's first-frame-delivered flag of the current capture.
    virtual bool firstFrameDelivered() const = 0;
    /// True as soon as a frame composited at or after `hostTime` is delivered; false after `timeout` or when
    /// the wait is cancelled.
    virtual Task<bool> awaitFrameComposited(Clock::HostTime hostTime, Clock::Duration timeout) = 0;
    /// While suspended the stream output emits no heartbeat frames.
    virtual void setSyntheticEmissionSuspended(bool suspended) = 0;
    /// Whether `error` is the capture engine's "screen permission lost" error.
    virtual bool isScreenPermissionLost(std::exception_ptr error) const {
        (void)error;
        return false;
    }
};

/// What the sample sink knows of the current take; the controller publishes it whenever one of its parts
/// changes. The sink appends a sample only as the snapshot says.
struct RecordingSampleSnapshot {
    bool isRecording = false;
    bool isPaused = false;
    MediaTime startTime = MediaTime::zero();
    MediaTime pauseDuration = MediaTime::zero();
    /// While paused: the host time at which the pause began (sound captured before it still belongs to the
    /// take, however late it arrives).
    std::optional<MediaTime> pausedAt;
    std::shared_ptr<FragmentRecorder> cameraRecorder;
    std::shared_ptr<AudioFragmentRecorder> micRecorder;
    std::shared_ptr<FragmentRecorder> screenRecorder;
    std::shared_ptr<AudioFragmentRecorder> systemAudioRecorder;
};

/// The sink's calls back into the controller, made on the sink's own threads; each must return at once.
struct RecordingSampleSinkCallbacks {
    std::function<void()> firstCameraFrame;
    std::function<void()> firstMicFrame;
    std::function<void()> firstScreenFrame;
    std::function<void()> firstSystemAudioFrame;
    std::function<void(SampleBuffer)> processMicMetering;
};

/// The one routing point between capture and recorders, as the controller drives it. Thread-safe: the sink
/// guards its state with one lock that is never held across a call out.
class RecordingSampleRouting {
public:
    virtual ~RecordingSampleRouting() = default;

    virtual void setCallbacks(RecordingSampleSinkCallbacks callbacks) = 0;
    virtual void publishSnapshot(RecordingSampleSnapshot snapshot) = 0;
    /// Resets the per-take state: delivery runs, anchors, drift and first-frame bookkeeping, channel probe.
    virtual void resetForNewTake() = 0;
    /// Clears the four first-frame signals so that the sink reports first frames again.
    virtual void clearFirstFrameSignals() = 0;
    /// The current delivery run of the camera or the microphone (other sources give an empty run).
    virtual DeliveryRun deliveryRun(RecordingStartupSource source) const = 0;
    /// The sink's audio start detector gave up on finding sound in the current take's microphone stream.
    virtual bool failedToDetectAudio() const = 0;
    /// The take ends at host time `end`: nothing captured from then on joins it, whenever it arrives. Until
    /// the next take.
    virtual void endTakeAt(MediaTime end) = 0;
    /// Whether the microphone's sound of the take that ends at host time `end` has all arrived (in a take
    /// that records the screen, up to the end of its last screen frame): true as well when the take records
    /// no microphone or the microphone stopped delivering.
    virtual bool microphoneCaughtUp(MediaTime end) const = 0;
    /// Calls `wake` once microphoneCaughtUp(`end`) holds: at once on the caller's thread when it holds
    /// already, else on the thread that delivers the sound that makes it hold, once that sound is with its
    /// recorder. One waiter at a time: a new one replaces it, and a new take drops it. A microphone that
    /// stops delivering wakes nobody, so the waiter asks again after a while.
    virtual void whenMicrophoneCaughtUp(MediaTime end, std::function<void()> wake) = 0;
    /// The screen's recorder takes no more frames: a later screen frame of the take is not recorded and no
    /// longer moves where the take's sound ends. Until the next take.
    virtual void closePictures() = 0;
};

struct AnnotationStroke;

/// Burns the annotation strokes into the frames of a plain window recording. Thread-safe: frames arrive on
/// the capture queue, strokes from the main thread, sizes from the controller.
class WindowAnnotationCompositor {
public:
    virtual ~WindowAnnotationCompositor() = default;
    /// The frame with the strokes drawn in (or the frame itself when there is nothing to draw).
    virtual std::optional<SampleBuffer> composite(const SampleBuffer& frame) = 0;
    /// A new window size in points; ignored unless both sides are above 0.
    virtual void updateWindowPointSize(double width, double height) = 0;
    virtual void updateStrokes(const std::vector<AnnotationStroke>& strokes) = 0;
};

/// Makes a compositor for frames of `outputSize` pixels of a window of `windowPointSize` points.
using WindowAnnotationCompositorFactory =
    std::function<std::shared_ptr<WindowAnnotationCompositor>(Size outputSize, Size windowPointSize)>;

/// The camera and microphone delivery into the sink, as the controller drives it between takes.
class RecordingFrameBridge {
public:
    virtual ~RecordingFrameBridge() = default;
    /// Finishes the camera and microphone frame streams and ends their consumers (synchronously).
    virtual void finishFrameStreams() = 0;
    /// Fresh frame streams and consumers for the next take.
    virtual void restartFrameStreams() = 0;
    /// Makes the bridge the delegate of the camera's video output, on the bridge's camera queue.
    virtual void attachCameraOutput(CaptureVideoDataOutput& output) = 0;
    /// Sizes the bridge's camera frame queue for frames of `frameBytes` bytes.
    virtual void updateCameraQueueDepth(std::int64_t frameBytes) = 0;
};

/// One activity logger (keyboard or mouse) as a take starts and stops it. stop() never fails and may be
/// called when the logger is idle.
class RecordingActivityLogger {
public:
    virtual ~RecordingActivityLogger() = default;
    virtual Task<void> start(std::filesystem::path takeFolder, Size screenSize) = 0;
    virtual Task<void> stop() = 0;
};

/// The auto-updater's hold on update checks during a take. Main executor.
class RecordingUpdateGate {
public:
    virtual ~RecordingUpdateGate() = default;
    virtual void pauseForRecording() = 0;
    virtual void resumeAfterRecording() = 0;
};

/// The window picker's selection overlays. Main executor.
class RecordingSelectionOverlays {
public:
    virtual ~RecordingSelectionOverlays() = default;
    /// The kind picked in the open selection, when one is open.
    virtual std::optional<CaptureKind> selectedKind() const = 0;
    virtual void dismissSelection(bool keepOverlays) = 0;
    virtual void closeSelectOverlays() = 0;
};

/// What the user is shown and who is signed in. URL, clipboard, notification and sound calls may come from
/// any executor; presentAlert is awaited from the controller and shows on the main thread.
class RecordingFeedback {
public:
    virtual ~RecordingFeedback() = default;

    /// The "website_endpoint" value.
    virtual std::string websiteEndpoint() = 0;
    virtual std::optional<std::string> currentUserId() = 0;
    /// Main executor.
    virtual bool isTokenValid() = 0;
    /// Hands a checked URL to the browser (or to the app itself for its own scheme); true when opened.
    virtual bool openURL(const std::string& url) = 0;
    virtual void copyToClipboard(const std::string& url) = 0;
    virtual void notifyCompletion(std::string title, std::string subtitle, std::string body,
                                  std::optional<std::string> url) = 0;
    virtual void playSound(std::string name, std::string type) = 0;
    /// Shows `alert` (a sheet on the widget window when it exists) and resumes with the answer.
    virtual Task<int> presentAlert(Alert alert) = 0;
    /// The user text of a failure kind, and of a list of silent sources.
    virtual std::string failureMessage(RecordingFailType type) = 0;
    virtual std::string missingSourcesMessage(const std::vector<RecordingStartupSource>& sources) = 0;
};

} // namespace qv
