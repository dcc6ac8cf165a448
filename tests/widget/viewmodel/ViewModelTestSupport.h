#pragma once

// The widget view model on manual time: a ManualExecutor that is also the main executor, a ManualClock, an
// in-memory preferences store, a private notification centre, a scripted alert presenter, and doubles of the
// recording controller, the device controllers and the target picker whose operations can be held at gates,
// so that tests decide exactly where two operations interleave.

#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "support/LogCapture.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingControllerProtocol.h"
#include "widget/targets/WindowListCache.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::viewmodel_test {

/// Holds the callers of a doubled operation while closed; open() lets every waiting caller go on.
class Gate {
public:
    void close() { closed_ = true; }
    void open();
    bool isClosed() const { return closed_; }
    std::size_t waiting() const { return waiters_.size(); }
    Task<void> pass();

private:
    bool closed_ = false;
    std::vector<Continuation<void>> waiters_;
};

/// A recording controller that keeps the one-teardown-per-take rule of the real one: the first stop or cancel
/// of a take performs its teardown (held at its gate), later ones answer false, and ensureStopped returns
/// once that teardown has finished. Every call is written to `calls` by name.
class GatedRecordingController final : public RecordingControllerProtocol {
public:
    explicit GatedRecordingController(Clock& clock) : clock_(clock) {}

    std::vector<std::string> calls;
    bool preflightAnswer = true;
    /// The checks take this long (on the clock; a cancelled wait is written as "preflightCancelled").
    Clock::Duration preflightDuration{0};
    std::exception_ptr startFailure;
    std::exception_ptr restartFailure;
    Gate startGate, stopGate, cancelGate, restartGate;
    std::optional<CaptureSpec> lastSpec;
    std::optional<Clock::ContinuousTime> lastCountInStart;
    /// Runs when a start arrives, before it is held or answered (the test reads the widget's state there).
    std::function<void()> onStart;
    /// Runs when a stop arrives (before it is held).
    std::function<void()> onStop;

    std::size_t count(const std::string& call) const;

    Task<void> ensureCameraOutput() override;
    Task<bool> ensureAudioOutput() override;
    Task<bool> runPreflightChecks() override;
    Task<void> startRecording(CaptureSpec spec,
                              std::optional<Clock::ContinuousTime> countInStartedAt) override;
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
    bool failedToDetectAudio() const override { return false; }
    using RecordingControllerProtocol::startRecording;

private:
    Task<bool> tearDown(Gate& gate);

    Clock& clock_;
    bool teardownClaimed_ = false;
    bool teardownDone_ = false;
    Gate teardownFinished_;
};

/// A camera controller whose state the test sets; it writes every call to `calls`.
class RecordingCameraController final : public CameraControllerProtocol {
public:
    std::vector<std::string> calls;

    CameraState& state() override { return state_; }
    Task<std::shared_ptr<CaptureVideoDataOutput>> cameraOutput() override { co_return nullptr; }
    Task<std::shared_ptr<CaptureSession>> captureSession() override { co_return nullptr; }
    Task<bool> isRunning() override { co_return state_.isRunning.get(); }
    Task<std::optional<std::int32_t>> cameraWidth() override { co_return std::nullopt; }
    Task<std::optional<std::int32_t>> cameraHeight() override { co_return std::nullopt; }
    Task<std::optional<double>> maxFrameRate() override { co_return std::nullopt; }
    Task<std::optional<CameraSpec>> cameraSpec() override { co_return std::nullopt; }
    Task<std::vector<std::string>> activeCameraEffects() override { co_return std::vector<std::string>{}; }
    Task<void> setUp() override { return record("setUp"); }
    Task<void> activateCamera() override { return record("activateCamera"); }
    Task<void> stopCamera() override;
    Task<void> setCameraOutput(std::shared_ptr<CaptureVideoDataOutput>) override { co_return; }
    Task<void> selectDevice(Device device, bool) override;
    Task<void> cancelSubscriptions() override { return record("cancelSubscriptions"); }
    Task<void> updateResolution() override { return record("updateResolution"); }
    Task<void> updateResolutionWithoutLimit() override { co_return; }
    Task<void> reapplyDJIWorkaround() override { co_return; }

private:
    Task<void> record(std::string call);
    CameraState state_;
};

/// A microphone controller whose state the test sets; it writes every call to `calls`.
class RecordingAudioController final : public AudioControllerProtocol {
public:
    std::vector<std::string> calls;

    AudioState& state() override { return state_; }
    const std::shared_ptr<AudioLevelsProvider>& audioLevelsProvider() const override { return levels_; }
    Task<Device> selectedDevice() override { co_return state_.selectedDevice.get(); }
    Task<std::shared_ptr<CaptureAudioDataOutput>> audioDataOutput() override { co_return nullptr; }
    Task<std::shared_ptr<CaptureSession>> captureSession() override { co_return nullptr; }
    Task<std::shared_ptr<AudioLevelProvider>> powerMeter() override { co_return nullptr; }
    Task<bool> isRunning() override { co_return state_.isRunning.get(); }
    Task<std::optional<MicrophoneSpec>> microphoneSpec() override { co_return std::nullopt; }
    Task<void> setUp() override { return record("setUp"); }
    Task<void> activateMicrophone() override { return record("activateMicrophone"); }
    Task<void> stopAudio() override;
    Task<void> selectDevice(Device device, bool) override;
    Task<void> setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput>) override { co_return; }
    Task<std::optional<std::pair<double, int>>> microphoneCapabilities() override { co_return std::nullopt; }
    Task<void> cancelSubscriptions() override { return record("cancelSubscriptions"); }

private:
    Task<void> record(std::string call);
    AudioState state_;
    std::shared_ptr<AudioLevelsProvider> levels_;
};

/// A target picker whose pick the test answers: it stays open until pick() or cancelPick().
class ScriptedTargetPicker final : public WidgetTargetPicker {
public:
    std::vector<std::string> calls;
    std::optional<CaptureKind> lastKind;

    /// Answers the open pick with a display target of `displayID`.
    void pick(std::uint32_t displayID = 1);
    /// The user pressed Esc.
    void cancelPick();
    bool isPicking() const { return pending_.has_value(); }

    Task<CaptureSpec> selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone) override;
    void dismissSelection(bool keepOverlays) override;
    void closeSelectOverlays() override { calls.push_back("closeSelectOverlays"); }
    void cleanup() override { calls.push_back("cleanup"); }

private:
    std::optional<Continuation<CaptureSpec>> pending_;
};

/// Displays by frame; the pointer is where the test puts it. Displays added to `hidden` are found only after
/// a re-enumeration.
class FakeDisplayLocator final : public WidgetDisplayLocator {
public:
    Point pointer{100, 100};
    std::vector<Display> displays;
    std::vector<Display> hidden;
    std::vector<std::string> calls;

    Point pointerLocation() override { return pointer; }
    Task<void> updateDisplayCache() override;
    Task<void> reenumerateDisplays(Clock::ContinuousTime notBefore) override;
    Task<std::optional<Display>> display(Point point) override;
};

/// A drawing model with no canvas: strokes are what the test puts there.
class FakeAnnotationModel final : public AnnotationModel {
public:
    Observable<bool> annotating{false};
    std::vector<AnnotationStroke> drawn;

    Observable<bool>& isAnnotating() override { return annotating; }
    std::vector<AnnotationStroke> strokes() const override { return drawn; }
    std::optional<AnnotationStroke> currentStroke() const override { return std::nullopt; }
    void clear() override { drawn.clear(); }
};

/// One view model over the doubles, on the manual executor and clock.
class ViewModelWorld : public ::testing::Test {
protected:
    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter notifications;
    ScriptedAlertPresenter alerts;
    WindowListCache windowList;
    std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>();
    std::shared_ptr<GatedRecordingController> controller = std::make_shared<GatedRecordingController>(clock);
    std::shared_ptr<RecordingCameraController> camera = std::make_shared<RecordingCameraController>();
    std::shared_ptr<RecordingAudioController> microphone = std::make_shared<RecordingAudioController>();
    std::shared_ptr<ScriptedTargetPicker> picker = std::make_shared<ScriptedTargetPicker>();
    std::shared_ptr<FakeDisplayLocator> displays = std::make_shared<FakeDisplayLocator>();
    std::shared_ptr<FakeAnnotationModel> annotation = std::make_shared<FakeAnnotationModel>();
    QWidget* widgetWindow = nullptr;
    int dismissals = 0;
    std::shared_ptr<WidgetViewModel> model;

    void SetUp() override;
    void TearDown() override;

    /// Makes the model (SetUp does; a test that changes the doubles' set-up first may call it again).
    void makeModel();

    /// Starts `operation` on the executor and runs what is ready; the handle tells whether it finished.
    TaskHandle<void> begin(Task<void> operation);
    /// Runs `operation` to its end, moving time on by 50 ms whenever nothing is left to run (at most a
    /// minute of manual time); rethrows its failure.
    void run(Task<void> operation);
    /// Moves time on, running what becomes ready.
    void advance(Clock::Duration duration);
    /// Puts the model into a take that went live `age` ago (a display take, count-in over).
    void startTake(Clock::Duration age = std::chrono::seconds(10));
    /// The "event" values of every "recordingTransportChanged" posted since the model was made.
    std::vector<std::string> transportEvents() const { return *transportEvents_; }

private:
    std::shared_ptr<std::vector<std::string>> transportEvents_ = std::make_shared<std::vector<std::string>>();
    ObserverToken transportToken_;
};

} // namespace qv::viewmodel_test
