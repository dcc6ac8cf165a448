#include "ViewModelTestSupport.h"

#include "platform/async/Sleep.h"
#include "platform/capture/ShareableTargets.h"

#include <algorithm>
#include <stdexcept>

namespace qv::viewmodel_test {

void Gate::open() {
    closed_ = false;
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& waiter : waiters) {
        waiter.resume();
    }
}

Task<void> Gate::pass() {
    if (!closed_) {
        co_return;
    }
    auto wait = [this](Continuation<void> continuation) {
        waiters_.push_back(std::move(continuation));
    };
    co_await withContinuation<void>(wait, "gate");
}

// ---- GatedRecordingController
// -------------------------------------------------------------------------------

std::size_t GatedRecordingController::count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

Task<void> GatedRecordingController::ensureCameraOutput() {
    calls.push_back("ensureCameraOutput");
    co_return;
}

Task<bool> GatedRecordingController::ensureAudioOutput() {
    calls.push_back("ensureAudioOutput");
    co_return true;
}

Task<bool> GatedRecordingController::runPreflightChecks() {
    calls.push_back("runPreflightChecks");
    if (preflightDuration > Clock::Duration::zero()) {
        try {
            co_await sleepFor(clock_, preflightDuration);
        } catch (const CancellationError&) {
            calls.push_back("preflightCancelled");
            throw;
        }
    }
    co_return preflightAnswer;
}

Task<void> GatedRecordingController::startRecording(CaptureSpec spec,
                                                    std::optional<Clock::ContinuousTime> countInStartedAt) {
    calls.push_back("startRecording");
    lastSpec = std::move(spec);
    lastCountInStart = countInStartedAt;
    teardownClaimed_ = false;
    teardownDone_ = false;
    if (onStart) {
        onStart();
    }
    co_await startGate.pass();
    if (startFailure) {
        std::rethrow_exception(startFailure);
    }
}

Task<void> GatedRecordingController::startCameraRecording() {
    calls.push_back("startCameraRecording");
    teardownClaimed_ = false;
    teardownDone_ = false;
    if (onStart) {
        onStart();
    }
    co_await startGate.pass();
    if (startFailure) {
        std::rethrow_exception(startFailure);
    }
}

Task<bool> GatedRecordingController::tearDown(Gate& gate) {
    if (teardownClaimed_) {
        co_return false;
    }
    teardownClaimed_ = true;
    teardownFinished_.close();
    co_await gate.pass();
    teardownDone_ = true;
    teardownFinished_.open();
    co_return true;
}

Task<bool> GatedRecordingController::stopRecording() {
    calls.push_back("stopRecording");
    if (onStop) {
        onStop();
    }
    co_return co_await tearDown(stopGate);
}

Task<bool> GatedRecordingController::cancelRecording() {
    calls.push_back("cancelRecording");
    co_return co_await tearDown(cancelGate);
}

Task<void> GatedRecordingController::ensureStopped() {
    calls.push_back("ensureStopped");
    if (!teardownDone_) {
        co_await teardownFinished_.pass();
    }
}

Task<void> GatedRecordingController::pauseRecording() {
    calls.push_back("pauseRecording");
    co_return;
}

Task<void> GatedRecordingController::resumeRecording() {
    calls.push_back("resumeRecording");
    co_return;
}

Task<void> GatedRecordingController::restartRecording() {
    calls.push_back("restartRecording");
    co_await restartGate.pass();
    if (restartFailure) {
        std::rethrow_exception(restartFailure);
    }
}

Task<void> GatedRecordingController::refreshContentFilter() {
    calls.push_back("refreshContentFilter");
    co_return;
}

Task<std::optional<Rect>> GatedRecordingController::recordingBounds() {
    co_return std::nullopt;
}

Task<std::optional<std::uint32_t>> GatedRecordingController::keyDisplayId() {
    co_return std::nullopt;
}

void GatedRecordingController::updateAnnotationStrokes(const std::vector<AnnotationStroke>&) {
    calls.push_back("updateAnnotationStrokes");
}

Task<bool> GatedRecordingController::reconnectAudio() {
    calls.push_back("reconnectAudio");
    co_return true;
}

// ---- Device controllers
// -------------------------------------------------------------------------------------

Task<void> RecordingCameraController::record(std::string call) {
    calls.push_back(std::move(call));
    co_return;
}

Task<void> RecordingCameraController::stopCamera() {
    calls.push_back("stopCamera");
    state_.isRunning.set(false);
    co_return;
}

Task<void> RecordingCameraController::selectDevice(Device device, bool) {
    calls.push_back("selectDevice " + device.id);
    state_.selectedDevice.assign(device);
    co_return;
}

Task<void> RecordingAudioController::record(std::string call) {
    calls.push_back(std::move(call));
    co_return;
}

Task<void> RecordingAudioController::stopAudio() {
    calls.push_back("stopAudio");
    state_.isRunning.set(false);
    co_return;
}

Task<void> RecordingAudioController::selectDevice(Device device, bool) {
    calls.push_back("selectDevice " + device.id);
    state_.selectedDevice.assign(device);
    co_return;
}

// ---- Target picker and displays
// -----------------------------------------------------------------------------

namespace {

Display makeDisplay(std::uint32_t displayID) {
    Display display;
    display.displayID = displayID;
    display.width = 1920;
    display.height = 1080;
    display.frame = Rect(0, 0, 1920, 1080);
    return display;
}

} // namespace

Task<CaptureSpec> ScriptedTargetPicker::selectTarget(CaptureKind kind, bool, bool) {
    calls.push_back("selectTarget");
    lastKind = kind;
    auto wait = [this](Continuation<CaptureSpec> continuation) {
        pending_.emplace(std::move(continuation));
    };
    co_return co_await withContinuation<CaptureSpec>(wait, "pick");
}

void ScriptedTargetPicker::pick(std::uint32_t displayID) {
    auto continuation = std::move(*pending_);
    pending_.reset();
    continuation.resume(
        CaptureSpec(CaptureTarget::display(std::make_shared<const ShareableDisplay>(makeDisplay(displayID))),
                    std::nullopt));
}

void ScriptedTargetPicker::cancelPick() {
    auto continuation = std::move(*pending_);
    pending_.reset();
    continuation.resume(std::make_exception_ptr(CancellationError()));
}

void ScriptedTargetPicker::dismissSelection(bool keepOverlays) {
    calls.push_back(keepOverlays ? "dismissSelection keep" : "dismissSelection");
}

Task<void> FakeDisplayLocator::updateDisplayCache() {
    calls.push_back("updateDisplayCache");
    co_return;
}

Task<void> FakeDisplayLocator::reenumerateDisplays(Clock::ContinuousTime) {
    calls.push_back("reenumerateDisplays");
    displays.insert(displays.end(), hidden.begin(), hidden.end());
    hidden.clear();
    co_return;
}

Task<std::optional<Display>> FakeDisplayLocator::display(Point point) {
    calls.push_back("display");
    for (const auto& display : displays) {
        const Rect& f = display.frame;
        if (point.x >= f.origin.x && point.x < f.origin.x + f.size.width && point.y >= f.origin.y &&
            point.y < f.origin.y + f.size.height) {
            co_return display;
        }
    }
    co_return std::nullopt;
}

// ---- ViewModelWorld
// -----------------------------------------------------------------------------------------

void ViewModelWorld::SetUp() {
    makeModel();
}

void ViewModelWorld::makeModel() {
    WidgetViewModelDependencies d;
    d.mainExecutor = &executor;
    d.clock = &clock;
    d.defaults = defaults.get();
    d.notificationCenter = &notifications;
    d.alerts = &alerts;
    d.windowList = &windowList;
    d.recordingState = state;
    d.cameraController = camera;
    d.audioController = microphone;
    d.recordingController = controller;
    d.targetPicker = picker;
    d.displays = displays;
    d.annotationState = annotation;
    d.findWidgetWindow = [this] {
        return widgetWindow;
    };
    d.dismissPanel = [this] {
        ++dismissals;
    };
    model = WidgetViewModel::make(std::move(d));
    transportToken_ = notifications.addObserver(
        WidgetNotification::recordingTransportChanged, [events = transportEvents_](const Notification& n) {
            events->push_back(n.userInfo.value("event", std::string("<none>")));
        });
    executor.runUntilIdle();
}

void ViewModelWorld::TearDown() {
    // Let every held operation finish so that no task is left waiting on the executor.
    controller->startGate.open();
    controller->stopGate.open();
    controller->cancelGate.open();
    controller->restartGate.open();
    if (picker->isPicking()) {
        picker->cancelPick();
    }
    executor.runUntilIdle();
    clock.advance(std::chrono::seconds(5), executor);
    executor.runUntilIdle();
    model.reset();
    executor.runUntilIdle();
}

TaskHandle<void> ViewModelWorld::begin(Task<void> operation) {
    auto handle = spawn(executor, std::move(operation));
    executor.runUntilIdle();
    return handle;
}

void ViewModelWorld::run(Task<void> operation) {
    auto handle = spawn(executor, std::move(operation));
    executor.runUntilIdle();
    Clock::Duration passed{0};
    while (!handle.isDone()) {
        if (passed >= std::chrono::minutes(1)) {
            throw std::runtime_error("operation did not finish");
        }
        clock.advance(std::chrono::milliseconds(50), executor);
        passed += std::chrono::milliseconds(50);
        executor.runUntilIdle();
    }
    handle.get();
}

void ViewModelWorld::advance(Clock::Duration duration) {
    clock.advance(duration, executor);
    executor.runUntilIdle();
}

void ViewModelWorld::startTake(Clock::Duration age) {
    defaults->set("countIn", DefaultsValue(std::int64_t{0}));
    auto started = begin(model->beginCapture(CaptureKind::display));
    picker->pick();
    executor.runUntilIdle();
    ASSERT_TRUE(started.isDone());
    started.get();
    ASSERT_EQ(state->sessionState(), SessionState::recording(0));
    advance(age);
}

} // namespace qv::viewmodel_test
