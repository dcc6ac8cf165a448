#pragma once

// The doubles of the recording, camera and microphone controllers every view-model test uses. Each writes the
// calls it is asked to its own list and, when given one, to a log shared with other doubles, so that a test
// reads either one controller's calls or the order of calls across all of them. Operations can be held at
// gates, so that tests decide exactly where two operations interleave.

#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "support/doubles/MockAudioController.h"
#include "support/doubles/MockCameraController.h"
#include "widget/session/RecordingControllerProtocol.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <atomic>
#include <exception>
#include <functional>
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

/// What the doubles were asked, in order ("camera.setUp", "recording.pauseRecording", ...).
struct CallLog {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
    std::size_t count(const std::string& call) const;
    bool has(const std::string& call) const { return count(call) > 0; }
    /// The calls that start with `prefix`, in order.
    std::vector<std::string> startingWith(const std::string& prefix) const;
    void clear() { calls.clear(); }
};

/// The calls one double was asked, by name; every call also goes to `shared` as prefix + name when set.
class CallRecorder {
public:
    std::vector<std::string> calls;

    std::size_t count(const std::string& call) const;
    void alsoLogTo(CallLog& shared, std::string prefix);

protected:
    void note(std::string call) {
        if (shared_) {
            shared_->add(prefix_ + call);
        }
        calls.push_back(std::move(call));
    }

private:
    CallLog* shared_ = nullptr;
    std::string prefix_;
};

/// A device controller whose state the test sets: what camera and microphone doubles share.
template <class Controller> class LoggedDevice : public Controller, public CallRecorder {
public:
    explicit LoggedDevice(Executor& executor) : Controller(executor) {}
    /// Whether activation starts the device (isRunning true).
    bool activationStarts = true;
    /// Runs at each activation, before the device starts (a failing controller reports its error there).
    std::function<void()> onActivation;
    /// While set, an activation waits here after onActivation, as a controller finishing on its own strand.
    Gate* activationGate = nullptr;

    Task<bool> isRunning() override { co_return this->state().isRunning.get(); }
    Task<void> setUp() override { return noted("setUp"); }
    Task<void> cancelSubscriptions() override { return noted("cancelSubscriptions"); }
    Task<void> selectDevice(Device device, bool savePreference) override {
        note("selectDevice " + device.id + (savePreference ? " true" : " false"));
        this->state().selectedDevice.assign(std::move(device));
        co_return;
    }

protected:
    Task<void> noted(std::string call) {
        note(std::move(call));
        co_return;
    }
    Task<void> activated(std::string call) {
        note(std::move(call));
        if (onActivation) {
            onActivation();
        }
        if (activationGate) {
            co_await activationGate->pass();
        }
        if (activationStarts) {
            this->state().isRunning.set(true);
        }
        co_return;
    }
    Task<void> stopped(std::string call) {
        note(std::move(call));
        this->state().isRunning.set(false);
        co_return;
    }
};

class LoggedCameraController final : public LoggedDevice<MockCameraController> {
public:
    using LoggedDevice::LoggedDevice;
    Task<void> activateCamera() override { return activated("activateCamera"); }
    Task<void> stopCamera() override { return stopped("stopCamera"); }
    Task<void> updateResolution() override { return noted("updateResolution"); }
};

class LoggedAudioController final : public LoggedDevice<MockAudioController> {
public:
    using LoggedDevice::LoggedDevice;
    Task<Device> selectedDevice() override { co_return state().selectedDevice.get(); }
    Task<void> activateMicrophone() override { return activated("activateMicrophone"); }
    Task<void> stopAudio() override { return stopped("stopAudio"); }
};

/// A recording controller that keeps the one-teardown-per-take rule of the real one: the first stop or cancel
/// of a take performs its teardown (held at its gate), later ones answer false, and ensureStopped returns
/// once that teardown has finished. Its answers are what the test sets.
class ScriptedRecordingController final : public RecordingControllerProtocol, public CallRecorder {
public:
    explicit ScriptedRecordingController(Clock& clock) : clock_(clock) {}

    bool preflightAnswer = true;
    /// The checks take this long (on the clock; a cancelled wait is written as "preflightCancelled").
    Clock::Duration preflightDuration{0};
    std::exception_ptr startFailure;
    std::exception_ptr restartFailure;
    Gate startGate, stopGate, cancelGate, restartGate;
    /// While set, the bounds question waits here.
    Gate* boundsGate = nullptr;
    std::optional<CaptureSpec> lastSpec;
    std::optional<Clock::ContinuousTime> lastCountInStart;
    /// Runs when a start arrives, before it is held or answered (the test reads the widget's state there).
    std::function<void()> onStart;
    /// Runs when a stop arrives (before it is held).
    std::function<void()> onStop;
    std::atomic<bool> noAudio{false};
    mutable std::atomic<int> audioChecks{0}; // readings of failedToDetectAudio()
    bool reconnects = true;
    std::optional<Rect> bounds;
    std::optional<std::uint32_t> displayId;
    /// Every list of strokes pushed, in order.
    std::vector<std::vector<AnnotationStroke>> pushedStrokes;
    /// When ensureAudioOutput was asked, on the clock.
    std::vector<Clock::ContinuousTime> audioOutputRequests;

    /// Lets every held operation finish.
    void openGates();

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
    bool failedToDetectAudio() const override {
        ++audioChecks;
        return noAudio.load();
    }
    using RecordingControllerProtocol::startRecording;

private:
    Task<void> begin(std::string call);
    Task<bool> tearDown(Gate& gate);

    Clock& clock_;
    bool teardownClaimed_ = false;
    bool teardownDone_ = false;
    Gate teardownFinished_;
};

} // namespace qv::viewmodel_test
