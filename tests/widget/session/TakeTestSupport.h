#pragma once

// The world of the recording controller's take tests: a real controller with real recorders (over fake asset
// writers), a real project state and upload queue (in memory) and a real, unstarted upload engine, all on one
// ManualExecutor that is also the main executor and one ManualClock; user folders in a private home; doubles
// for the parts that cannot run here (camera, screen capture, the sink, the widget, the alerts).

#include "RecordingTestSupport.h"
#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/model/ProjectState.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/M3U8Service.h"
#include "core/upload/ProjectService.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/UserDefaults.h"
#include "platform/base/UserFolders.h"
#include "platform/capture/CaptureSession.h"
#include "platform/desktop/FakePowerAssertion.h"
#include "platform/media/FakeAssetWriter.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "widget/capture/CameraState.h"
#include "widget/session/MockAudioController.h"
#include "widget/session/RecordingController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::take_test {

using RemoteMessages = recording_test::RemoteCaptures;

class FakeSessionState : public SessionRecordingState {
public:
    SessionState state;
    std::vector<SessionState> history;
    bool limitReached = false;
    bool pipelineActive = false;
    std::vector<std::string> waitingOn;
    Size size{1920, 1080};

    SessionState sessionState() const override { return state; }
    void setSessionState(SessionState s) override;
    void updateElapsed(double seconds) override;
    void setRecordingLimitReached(bool reached) override { limitReached = reached; }
    void setStartupWaitingOn(std::vector<std::string> sources) override { waitingOn = std::move(sources); }
    void setPipelineActive(bool active) override { pipelineActive = active; }
    Size screenSize() const override { return size; }
};

/// A camera-only world has no screen: the capture is never running; stops are counted.
class FakeScreenCapture : public RecordingScreenCapture {
public:
    int stops = 0;
    bool suspended = false;

    Task<void> prepareCapture(CaptureTarget, bool) override { co_return; }
    bool isMainDisplayP3() override { return false; }
    Task<void> startCapturingScreen(OnStreamTerminated, bool) override { co_return; }
    Task<void> stopCapturingScreen() override;
    bool isRunning() const override { return false; }
    std::optional<CaptureTarget> captureTarget() const override { return std::nullopt; }
    std::optional<DisplaySpec> displaySpec() const override { return std::nullopt; }
    std::optional<WindowSpec> windowSpec() const override { return std::nullopt; }
    std::optional<AreaSpec> areaSpec() const override { return std::nullopt; }
    bool supportsP3() const override { return false; }
    std::optional<std::uint32_t> keyDisplayId() const override { return std::nullopt; }
    std::optional<Rect> targetDisplayFrame() const override { return std::nullopt; }
    std::optional<Rect> currentWindowFrame() const override { return std::nullopt; }
    Task<void> refreshContentFilter(Clock::ContinuousTime) override { co_return; }
    bool firstFrameDelivered() const override { return false; }
    Task<bool> awaitFrameComposited(Clock::HostTime, Clock::Duration) override { co_return false; }
    void setSyntheticEmissionSuspended(bool value) override { suspended = value; }
};

class FakeSink : public RecordingSampleRouting {
public:
    std::vector<RecordingSampleSnapshot> snapshots;
    RecordingSampleSnapshot last() const;

    void setCallbacks(RecordingSampleSinkCallbacks) override {}
    void publishSnapshot(RecordingSampleSnapshot snapshot) override;
    void resetForNewTake() override {}
    void clearFirstFrameSignals() override {}
    DeliveryRun deliveryRun(RecordingStartupSource) const override { return {}; }
    bool failedToDetectAudio() const override { return false; }

private:
    mutable std::mutex mutex_;
};

class FakeBridge : public RecordingFrameBridge {
public:
    int finishes = 0;
    int restarts = 0;
    int attached = 0;
    std::optional<std::int64_t> frameBytes;
    void finishFrameStreams() override { ++finishes; }
    void restartFrameStreams() override { ++restarts; }
    void attachCameraOutput(CaptureVideoDataOutput&) override { ++attached; }
    void updateCameraQueueDepth(std::int64_t bytes) override { frameBytes = bytes; }
};

class FakeActivityLogger : public RecordingActivityLogger {
public:
    int starts = 0;
    int stops = 0;
    bool running = false;
    Task<void> start(std::filesystem::path, Size) override;
    Task<void> stop() override;
};

class FakeUpdateGate : public RecordingUpdateGate {
public:
    int paused = 0;
    int resumed = 0;
    void pauseForRecording() override { ++paused; }
    void resumeAfterRecording() override { ++resumed; }
};

class FakeSelection : public RecordingSelectionOverlays {
public:
    int closed = 0;
    std::optional<CaptureKind> selectedKind() const override { return std::nullopt; }
    void dismissSelection(bool) override {}
    void closeSelectOverlays() override { ++closed; }
};

class FakeFeedback : public RecordingFeedback {
public:
    std::vector<std::string> opened;
    std::vector<Alert> alerts;

    std::string websiteEndpoint() override { return "https://example.test"; }
    std::optional<std::string> currentUserId() override { return std::nullopt; }
    bool isTokenValid() override { return false; }
    bool openURL(const std::string& url) override;
    void copyToClipboard(const std::string&) override {}
    void notifyCompletion(std::string, std::string, std::string, std::optional<std::string>) override {}
    void playSound(std::string, std::string) override {}
    Task<int> presentAlert(Alert alert) override;
    std::string failureMessage(RecordingFailType type) override;
    std::string missingSourcesMessage(const std::vector<RecordingStartupSource>& sources) override;
};

/// A camera that runs with a session and an output already attached.
class RunningCamera : public CameraControllerProtocol {
public:
    RunningCamera();
    CameraState& state() override { return state_; }
    Task<std::shared_ptr<CaptureVideoDataOutput>> cameraOutput() override { co_return output; }
    Task<std::shared_ptr<CaptureSession>> captureSession() override { co_return session; }
    Task<bool> isRunning() override { co_return running; }
    Task<std::optional<std::int32_t>> cameraWidth() override { co_return width; }
    Task<std::optional<std::int32_t>> cameraHeight() override { co_return height; }
    Task<std::optional<double>> maxFrameRate() override { co_return std::nullopt; }
    Task<std::optional<CameraSpec>> cameraSpec() override { co_return std::nullopt; }
    Task<std::vector<std::string>> activeCameraEffects() override { co_return std::vector<std::string>{}; }
    Task<void> setUp() override { co_return; }
    Task<void> activateCamera() override { co_return; }
    Task<void> stopCamera() override { co_return; }
    Task<void> setCameraOutput(std::shared_ptr<CaptureVideoDataOutput> o) override;
    Task<void> selectDevice(Device, bool) override { co_return; }
    Task<void> cancelSubscriptions() override { co_return; }
    Task<void> updateResolution() override { co_return; }
    Task<void> updateResolutionWithoutLimit() override { co_return; }
    Task<void> reapplyDJIWorkaround() override { co_return; }

    bool running = true;
    std::shared_ptr<CaptureSession> session;
    std::shared_ptr<CaptureVideoDataOutput> output;
    std::optional<std::int32_t> width = 1280;
    std::optional<std::int32_t> height = 720;

private:
    CameraState state_;
};

class TakeWorld : public ::testing::Test {
protected:
    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    TempDir home{"qv-take"};
    std::optional<UserFolders::ScopedOverride> folders;
    RemoteMessages remote;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    /// The machine's thermal state as the controller reads it.
    std::atomic<int> thermal{0};
    NotificationCenter center;
    NotificationCenter workspace;
    FakePowerAssertion power;
    std::shared_ptr<SQLiteService> queue;
    std::shared_ptr<APIService> api;
    std::shared_ptr<NetworkMonitor> network;
    std::shared_ptr<ProjectService> engine;
    std::shared_ptr<ProjectState> project;

    std::shared_ptr<FakeSessionState> widget = std::make_shared<FakeSessionState>();
    std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
    std::shared_ptr<FakeActivityLogger> mouse = std::make_shared<FakeActivityLogger>();
    std::shared_ptr<FakeActivityLogger> keyboard = std::make_shared<FakeActivityLogger>();
    std::shared_ptr<FakeUpdateGate> updates = std::make_shared<FakeUpdateGate>();
    std::shared_ptr<FakeSelection> selection = std::make_shared<FakeSelection>();
    std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>();
    std::shared_ptr<RunningCamera> camera = std::make_shared<RunningCamera>();
    std::shared_ptr<MockAudioController> microphone;
    /// The next recorder's writer fails to start writing.
    bool failNextWriterStart = false;
    /// One fake writer per recorder made, in order.
    std::vector<std::shared_ptr<FakeAssetWriter>> writers;

    std::shared_ptr<RecordingController> controller;

    void SetUp() override;
    void TearDown() override;

    /// Runs queued work and due timers' work until nothing is left (no time passes).
    void settle();
    /// Moves time on by `duration`, running the work every timer wakes.
    void advance(Clock::Duration duration);
    /// Runs queued work until `done` holds, waiting briefly for work outside the executor (file I/O); false
    /// when it does not within 20 s.
    bool pumpUntil(const std::function<bool()>& done);
    template <class T> T run(Task<T> task) {
        auto handle = spawn(executor, std::move(task));
        if (!pumpUntil([&] { return handle.isDone(); })) {
            throw std::runtime_error("task did not finish");
        }
        return handle.get();
    }
    /// Moves time on in steps of 0.5 s, running what each step wakes, until `done` holds; false when it does
    /// not within `limit`.
    bool advanceUntil(const std::function<bool()>& done, Clock::Duration limit = std::chrono::seconds(60));
    /// Waits until a starting take waits for its first frames (its recorders are made and writing).
    void awaitFirstFrameBarrier();

    /// Starts a camera-only take and lets it go live (its first frame arrives, the count-in passes).
    TaskHandle<void> startLiveCameraTake();
    /// Hands the live take's camera recorder one frame, as the sink would.
    void appendCameraFrame();
    std::shared_ptr<RecordingManagerState> session() { return run(controller->currentSession()); }
    std::filesystem::path recordingsFolder() const { return home.path() / "Videos" / "Quorvia"; }
    std::vector<UploadPart> rows(const std::string& uuid);
    /// Nothing of a take is left running or held: no recorder in the sink, the sink not recording, no power
    /// assertion or activity, the activity loggers stopped.
    void expectNothingLeft();
    bool nothingLeft();
    /// What the owner of a stuck teardown still does once it gets to it: finishes the take's recorders.
    void finishStuckTake();

private:
    std::size_t barriersSeen_ = 0;
};

} // namespace qv::take_test
