#pragma once

// The world of the recording controller's tests: everything on one ManualExecutor (the controller's strand,
// the main executor and the recorders' queues) and a ManualClock, user folders in a private temporary home,
// recorders over scripted asset writers, and doubles of the parts around the controller that record what
// they were asked. The only work off that executor is the project's file work on the process-wide blocking
// pool; the settle helpers wait for it explicitly.

#include "core/model/ProjectState.h"
#include "platform/async/Clock.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/UserDefaults.h"
#include "platform/base/UserFolders.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/doubles/FakeAssetWriter.h"
#include "support/doubles/FakePowerAssertion.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingController.h"

#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv::session_test {

class FakeSessionState final : public SessionRecordingState {
public:
    SessionState state;
    std::vector<SessionState> history; // every state set, elapsed seconds only when they change
    bool recordingLimitReached = true;
    std::vector<std::vector<std::string>> waitingOnHistory;
    bool pipelineActive = false;
    Size size{1920, 1080};

    SessionState sessionState() const override { return state; }
    void setSessionState(SessionState value) override;
    void updateElapsed(double seconds) override;
    void setRecordingLimitReached(bool reached) override { recordingLimitReached = reached; }
    void setStartupWaitingOn(std::vector<std::string> sources) override;
    void setPipelineActive(bool active) override { pipelineActive = active; }
    Size screenSize() const override { return size; }
};

/// The screen side; without a display (a camera-only world) it has no key display and no display frame.
class FakeScreenCapture final : public RecordingScreenCapture {
public:
    std::optional<CaptureTarget> target;
    std::optional<DisplaySpec> display = DisplaySpec{"Main", {1920, 1080}, false, 1};
    std::optional<WindowSpec> window;
    std::optional<AreaSpec> area;
    bool running = false;
    bool firstFrame = true;          // the engine's first-frame flag once capture runs
    bool composited = true;          // answer of awaitFrameComposited
    bool compositedWaitsOut = false; // awaitFrameComposited sleeps its whole time-out first
    bool startGivesUp = false;       // the capture controller gives the start up
    std::exception_ptr prepareError;
    bool emissionSuspended = false; // the synthetic emission while a take is paused
    int startCalls = 0;
    int stopCalls = 0;
    int compositedWaits = 0;
    OnStreamTerminated onStreamTerminated;
    std::function<void()> onStart; // runs inside startCapturingScreen, before it returns

    Task<void> prepareCapture(CaptureTarget value, bool burnAnchoredWindowCapture) override;
    bool isMainDisplayP3() override { return false; }
    Task<void> startCapturingScreen(OnStreamTerminated callback, bool supportsP3) override;
    Task<void> stopCapturingScreen() override;
    bool isRunning() const override { return running; }
    std::optional<CaptureTarget> captureTarget() const override { return target; }
    std::optional<DisplaySpec> displaySpec() const override { return display; }
    std::optional<WindowSpec> windowSpec() const override { return window; }
    std::optional<AreaSpec> areaSpec() const override { return area; }
    bool supportsP3() const override { return false; }
    std::optional<std::uint32_t> keyDisplayId() const override;
    std::optional<Rect> targetDisplayFrame() const override;
    std::optional<Rect> currentWindowFrame() const override { return std::nullopt; }
    Task<void> refreshContentFilter(Clock::ContinuousTime) override { co_return; }
    bool firstFrameDelivered() const override { return running && firstFrame; }
    Task<bool> awaitFrameComposited(Clock::HostTime, Clock::Duration) override;
    void setSyntheticEmissionSuspended(bool value) override { emissionSuspended = value; }
};

class FakeSampleSink final : public RecordingSampleRouting {
public:
    RecordingSampleSinkCallbacks callbacks;
    std::optional<RecordingSampleSnapshot> snapshot; // the latest published
    std::vector<RecordingSampleSnapshot> snapshots;  // every one published, in order
    int resets = 0;
    DeliveryRun cameraRun;
    DeliveryRun micRun;

    /// The latest snapshot, or an empty one (nothing recording, no recorder) before the first.
    RecordingSampleSnapshot last() const { return snapshot.value_or(RecordingSampleSnapshot{}); }
    /// Drops every snapshot, and with them the recorders they hold.
    void forget();

    void setCallbacks(RecordingSampleSinkCallbacks value) override { callbacks = std::move(value); }
    void publishSnapshot(RecordingSampleSnapshot value) override;
    void resetForNewTake() override { ++resets; }
    void clearFirstFrameSignals() override {}
    DeliveryRun deliveryRun(RecordingStartupSource source) const override;
    bool failedToDetectAudio() const override { return false; }
    void endTakeAt(MediaTime end) override { takeEnds.push_back(end); }
    bool microphoneCaughtUp(MediaTime) const override { return micCaughtUp; }
    void whenMicrophoneCaughtUp(MediaTime, std::function<void()> wake) override;
    void closePictures() override { ++pictureCloses; }
    /// The microphone catches up, and the waiter hears of it as from the real sink.
    void catchUp();
    std::vector<MediaTime> takeEnds; // every end given, in order
    std::atomic<bool> micCaughtUp{true};
    std::atomic<int> pictureCloses{0};

private:
    std::mutex waiterMutex_;
    std::function<void()> caughtUpWaiter_;
};

class FakeFrameBridge final : public RecordingFrameBridge {
public:
    int finishes = 0;
    int restarts = 0;
    int attached = 0;                       // camera outputs attached
    std::optional<std::int64_t> frameBytes; // the camera queue's frame size
    void finishFrameStreams() override { ++finishes; }
    void restartFrameStreams() override { ++restarts; }
    void attachCameraOutput(CaptureVideoDataOutput&) override { ++attached; }
    void updateCameraQueueDepth(std::int64_t bytes) override { frameBytes = bytes; }
};

class FakeActivityLogger final : public RecordingActivityLogger {
public:
    bool running = false;
    int starts = 0;
    int stops = 0;
    Task<void> start(std::filesystem::path, Size) override;
    Task<void> stop() override;
};

class FakeUpdateGate final : public RecordingUpdateGate {
public:
    bool paused = false;
    int resumed = 0;
    void pauseForRecording() override { paused = true; }
    void resumeAfterRecording() override {
        paused = false;
        ++resumed;
    }
};

class FakeSelection final : public RecordingSelectionOverlays {
public:
    std::optional<CaptureKind> kind = CaptureKind::display;
    std::vector<bool> dismissals; // keepOverlays of each dismissal
    int closes = 0;
    std::optional<CaptureKind> selectedKind() const override { return kind; }
    void dismissSelection(bool keepOverlays) override;
    void closeSelectOverlays() override;
};

class FakeFeedback final : public RecordingFeedback {
public:
    std::optional<std::string> userId = "user-1";
    bool tokenValid = true;
    std::vector<std::string> opened;
    std::vector<std::string> clipboard;
    struct Posted {
        std::string title;
        std::string subtitle;
        std::string body;
        std::optional<std::string> url;
    };
    std::vector<Posted> notifications;
    std::vector<std::string> sounds;
    std::vector<Alert> alerts;
    int alertResponse = kAlertFirstButtonReturn;

    std::string websiteEndpoint() override { return "https://quorvia.test"; }
    std::optional<std::string> currentUserId() override { return userId; }
    bool isTokenValid() override { return tokenValid; }
    bool openURL(const std::string& url) override;
    void copyToClipboard(const std::string& url) override { clipboard.push_back(url); }
    void notifyCompletion(std::string title, std::string subtitle, std::string body,
                          std::optional<std::string> url) override;
    void playSound(std::string name, std::string type) override { sounds.push_back(name + "." + type); }
    Task<int> presentAlert(Alert alert) override;
    std::string failureMessage(RecordingFailType type) override {
        return "failure " + std::string(caseName(type));
    }
    std::string missingSourcesMessage(const std::vector<RecordingStartupSource>& sources) override {
        return "no data from " + joinedDisplayNames(sources);
    }
};

/// A camera that is off unless a test turns it on; its session, output and size are the test's to set.
class FakeCameraController final : public CameraControllerProtocol {
public:
    bool running = false;
    std::shared_ptr<CaptureSession> session;
    std::shared_ptr<CaptureVideoDataOutput> output;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    CameraState cameraState;
    Task<bool> isRunning() override { co_return running; }
    CameraState& state() override { return cameraState; }
    Task<std::shared_ptr<CaptureVideoDataOutput>> cameraOutput() override { co_return output; }
    Task<std::shared_ptr<CaptureSession>> captureSession() override { co_return session; }
    Task<std::optional<std::int32_t>> cameraWidth() override { co_return width; }
    Task<std::optional<std::int32_t>> cameraHeight() override { co_return height; }
    Task<std::optional<double>> maxFrameRate() override { co_return std::nullopt; }
    Task<std::optional<CameraSpec>> cameraSpec() override { co_return std::nullopt; }
    Task<std::vector<std::string>> activeCameraEffects() override { co_return std::vector<std::string>{}; }
    Task<void> setUp() override { co_return; }
    Task<void> activateCamera() override { co_return; }
    Task<void> stopCamera() override { co_return; }
    Task<void> setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> value) override;
    Task<void> selectDevice(Device, bool) override { co_return; }
    Task<void> cancelSubscriptions() override { co_return; }
    Task<void> updateResolution() override { co_return; }
    Task<void> updateResolutionWithoutLimit() override { co_return; }
    Task<void> reapplyDJIWorkaround() override { co_return; }
};

class FakeAudioController final : public AudioControllerProtocol {
public:
    bool running = false;
    AudioState audioState;
    std::shared_ptr<AudioLevelsProvider> levels;
    AudioState& state() override { return audioState; }
    const std::shared_ptr<AudioLevelsProvider>& audioLevelsProvider() const override { return levels; }
    Task<Device> selectedDevice() override { co_return Device::none; }
    Task<std::shared_ptr<CaptureAudioDataOutput>> audioDataOutput() override { co_return nullptr; }
    Task<std::shared_ptr<CaptureSession>> captureSession() override { co_return nullptr; }
    Task<std::shared_ptr<AudioLevelProvider>> powerMeter() override { co_return nullptr; }
    Task<bool> isRunning() override { co_return running; }
    Task<std::optional<MicrophoneSpec>> microphoneSpec() override { co_return std::nullopt; }
    Task<void> setUp() override { co_return; }
    Task<void> activateMicrophone() override { co_return; }
    Task<void> stopAudio() override { co_return; }
    Task<void> selectDevice(Device, bool) override { co_return; }
    Task<void> setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput>) override { co_return; }
    Task<std::optional<std::pair<double, int>>> microphoneCapabilities() override { co_return std::nullopt; }
    Task<void> cancelSubscriptions() override { co_return; }
};

/// Returns once every job the process-wide blocking pool took before the call has finished (and so has
/// posted back what it resumes): each worker is held in a rendezvous until all of them have arrived, which
/// none can reach while it still runs an earlier job. False when they do not all get there within `limit`.
bool drainBlockingPool(std::chrono::seconds limit = std::chrono::seconds(20));

/// One controller over doubles, on the manual executor and clock.
class SessionWorld : public ::testing::Test {
protected:
    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    TempDir home{"qv-session"};
    std::optional<UserFolders::ScopedOverride> folders;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    FakePowerAssertion power;
    std::shared_ptr<FakeSessionState> state = std::make_shared<FakeSessionState>();
    std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeSampleSink> sink = std::make_shared<FakeSampleSink>();
    std::shared_ptr<FakeFrameBridge> bridge = std::make_shared<FakeFrameBridge>();
    std::shared_ptr<FakeActivityLogger> mouse = std::make_shared<FakeActivityLogger>();
    std::shared_ptr<FakeActivityLogger> keyboard = std::make_shared<FakeActivityLogger>();
    std::shared_ptr<FakeUpdateGate> updater = std::make_shared<FakeUpdateGate>();
    std::shared_ptr<FakeSelection> selection = std::make_shared<FakeSelection>();
    std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>();
    std::shared_ptr<FakeCameraController> camera = std::make_shared<FakeCameraController>();
    std::shared_ptr<FakeAudioController> microphone = std::make_shared<FakeAudioController>();
    std::shared_ptr<ProjectState> project;
    std::mutex writersMutex;
    std::vector<std::shared_ptr<FakeAssetWriter>> writers; // one per recorder made, in order
    bool encoderAvailable = true;
    bool failNextWriterStart = false;    // the next recorder's writer fails to start writing
    std::vector<std::string> menuStates; // "true"/"false" of every "menuStateChanged"
    ObserverToken menuObserver;
    std::shared_ptr<RecordingController> controller;

    void SetUp() override;
    void TearDown() override;
    /// The screen side the controller is built over (the scripted double unless a test gives another).
    virtual std::shared_ptr<RecordingScreenCapture> screenCapture() { return screen; }
    /// Puts real parts in place of doubles before the controller is made.
    virtual void wire(RecordingControllerDependencies&) {}
    /// Releases what wire() made, once the controller is gone.
    virtual void unwire() {}

    /// Runs queued work until `done` holds (waiting for the blocking pool and briefly for other outside work)
    /// or 20 s pass; returns done().
    bool pumpUntil(const std::function<bool()>& done);
    /// Runs queued work and the blocking pool's work until neither has anything left (no time passes).
    void settle();
    /// Hands one frame to the take's screen recorder, as the sample sink would.
    void deliverScreenFrame();
    /// Hands a hundredth of a second of sound to the take's system-sound recorder, as the sample sink would.
    void deliverSystemSound();
    /// Moves time on by `step`, firing timers and running what they woke (and the blocking pool's work).
    void advance(Clock::Duration step);
    template <class T> T run(Task<T> task) {
        auto handle = spawn(executor, std::move(task));
        if (!pumpUntil([&] { return handle.isDone(); })) {
            throw std::runtime_error("task did not finish");
        }
        return handle.get();
    }
    /// Starts a display take; returns its handle once its capture runs.
    TaskHandle<void> startTake();
    /// Starts a display take and brings it live (first frame at once, count-in passed).
    void startLiveTake();
    /// Moves time on in half-second steps until `done` holds (at most `limit` of time); returns done().
    bool advanceUntil(const std::function<bool()>& done, Clock::Duration limit = std::chrono::seconds(60));
    /// Stops the current take and lets its completion run (up to 15 s of time); returns the stop's answer.
    bool stopTake();
    std::shared_ptr<RecordingManagerState> session() { return run(controller->currentSession()); }
    /// Runs `fn` on the controller's strand, where its state may be read and its on-strand helpers called.
    template <class F> std::invoke_result_t<F&> onStrand(F fn) {
        auto onIt = [](std::shared_ptr<RecordingController> owner, F body) -> Task<std::invoke_result_t<F&>> {
            co_await hop(owner->executor());
            co_return body();
        };
        return run(onIt(controller, std::move(fn)));
    }
    std::vector<std::shared_ptr<FakeAssetWriter>> madeWriters();
    /// Nothing of a take is left: no recorder in the sink, nothing recording or paused, no assertion or
    /// activity, no capture, no logger running, every writer that took frames finished or cancelled.
    bool nothingLeft();
    void expectNothingLeft();
};

} // namespace qv::session_test
