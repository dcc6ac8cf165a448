#include "ViewModelWorld.h"

#include "coreui/WindowID.h"
#include "platform/capture/ShareableTargets.h"

#include <algorithm>

namespace qv::test {
namespace {

Task<void> nothing() {
    co_return;
}

std::string flag(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::size_t CallLog::count(const std::string& call) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::vector<std::string> CallLog::startingWith(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const auto& call : calls) {
        if (call.rfind(prefix, 0) == 0) {
            result.push_back(call);
        }
    }
    return result;
}

// ---- camera ----

Task<std::shared_ptr<CaptureVideoDataOutput>> FakeCameraController::cameraOutput() {
    co_return nullptr;
}
Task<std::shared_ptr<CaptureSession>> FakeCameraController::captureSession() {
    co_return nullptr;
}
Task<bool> FakeCameraController::isRunning() {
    co_return state_.isRunning.get();
}
Task<std::optional<std::int32_t>> FakeCameraController::cameraWidth() {
    co_return std::nullopt;
}
Task<std::optional<std::int32_t>> FakeCameraController::cameraHeight() {
    co_return std::nullopt;
}
Task<std::optional<double>> FakeCameraController::maxFrameRate() {
    co_return std::nullopt;
}
Task<std::optional<CameraSpec>> FakeCameraController::cameraSpec() {
    co_return std::nullopt;
}
Task<std::vector<std::string>> FakeCameraController::activeCameraEffects() {
    co_return std::vector<std::string>{};
}
Task<void> FakeCameraController::setUp() {
    log_.add("camera.setUp");
    co_return;
}
Task<void> FakeCameraController::activateCamera() {
    log_.add("camera.activateCamera");
    if (activationStarts) {
        state_.isRunning.set(true);
    }
    co_return;
}
Task<void> FakeCameraController::stopCamera() {
    log_.add("camera.stopCamera");
    state_.isRunning.set(false);
    co_return;
}
Task<void> FakeCameraController::setCameraOutput(std::shared_ptr<CaptureVideoDataOutput>) {
    co_return;
}
Task<void> FakeCameraController::selectDevice(Device device, bool savePreference) {
    log_.add("camera.selectDevice " + device.id + " " + flag(savePreference));
    state_.selectedDevice.set(device);
    co_return;
}
Task<void> FakeCameraController::cancelSubscriptions() {
    log_.add("camera.cancelSubscriptions");
    co_return;
}
Task<void> FakeCameraController::updateResolution() {
    log_.add("camera.updateResolution");
    co_return;
}
Task<void> FakeCameraController::updateResolutionWithoutLimit() {
    co_return;
}
Task<void> FakeCameraController::reapplyDJIWorkaround() {
    co_return;
}

// ---- microphone ----

Task<Device> FakeAudioController::selectedDevice() {
    co_return state_.selectedDevice.get();
}
Task<std::shared_ptr<CaptureAudioDataOutput>> FakeAudioController::audioDataOutput() {
    co_return nullptr;
}
Task<std::shared_ptr<CaptureSession>> FakeAudioController::captureSession() {
    co_return nullptr;
}
Task<std::shared_ptr<AudioLevelProvider>> FakeAudioController::powerMeter() {
    co_return nullptr;
}
Task<bool> FakeAudioController::isRunning() {
    co_return state_.isRunning.get();
}
Task<std::optional<MicrophoneSpec>> FakeAudioController::microphoneSpec() {
    co_return std::nullopt;
}
Task<void> FakeAudioController::setUp() {
    log_.add("microphone.setUp");
    co_return;
}
Task<void> FakeAudioController::activateMicrophone() {
    log_.add("microphone.activateMicrophone");
    if (activationStarts) {
        state_.isRunning.set(true);
    }
    co_return;
}
Task<void> FakeAudioController::stopAudio() {
    log_.add("microphone.stopAudio");
    state_.isRunning.set(false);
    co_return;
}
Task<void> FakeAudioController::selectDevice(Device device, bool savePreference) {
    log_.add("microphone.selectDevice " + device.id + " " + flag(savePreference));
    state_.selectedDevice.set(device);
    co_return;
}
Task<void> FakeAudioController::setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput>) {
    co_return;
}
Task<std::optional<std::pair<double, int>>> FakeAudioController::microphoneCapabilities() {
    co_return std::nullopt;
}
Task<void> FakeAudioController::cancelSubscriptions() {
    log_.add("microphone.cancelSubscriptions");
    co_return;
}

// ---- recording controller ----

Task<void> FakeRecordingController::ensureCameraOutput() {
    co_return;
}
Task<bool> FakeRecordingController::ensureAudioOutput() {
    log_.add("recording.ensureAudioOutput");
    audioOutputRequests.push_back(clock_.continuousNow());
    co_return true;
}
Task<bool> FakeRecordingController::runPreflightChecks() {
    log_.add("recording.runPreflightChecks");
    co_return true;
}
Task<void> FakeRecordingController::startRecording(CaptureSpec, std::optional<Clock::ContinuousTime>) {
    log_.add("recording.startRecording");
    co_return;
}
Task<void> FakeRecordingController::startCameraRecording() {
    log_.add("recording.startCameraRecording");
    co_return;
}
Task<bool> FakeRecordingController::stopRecording() {
    log_.add("recording.stopRecording");
    co_return true;
}
Task<void> FakeRecordingController::ensureStopped() {
    log_.add("recording.ensureStopped");
    co_return;
}
Task<bool> FakeRecordingController::cancelRecording() {
    log_.add("recording.cancelRecording");
    co_return true;
}
Task<void> FakeRecordingController::pauseRecording() {
    log_.add("recording.pauseRecording");
    co_return;
}
Task<void> FakeRecordingController::resumeRecording() {
    log_.add("recording.resumeRecording");
    co_return;
}
Task<void> FakeRecordingController::restartRecording() {
    log_.add("recording.restartRecording");
    co_return;
}
Task<void> FakeRecordingController::refreshContentFilter() {
    log_.add("recording.refreshContentFilter");
    co_return;
}
Task<std::optional<Rect>> FakeRecordingController::recordingBounds() {
    log_.add("recording.recordingBounds");
    if (boundsGate) {
        co_await boundsGate->pass();
    }
    co_return bounds;
}
Task<std::optional<std::uint32_t>> FakeRecordingController::keyDisplayId() {
    log_.add("recording.keyDisplayId");
    co_return displayId;
}
void FakeRecordingController::updateAnnotationStrokes(const std::vector<AnnotationStroke>& strokes) {
    pushedStrokes.push_back(strokes);
}
Task<bool> FakeRecordingController::reconnectAudio() {
    log_.add("recording.reconnectAudio");
    co_return reconnects;
}

// ---- picker ----

Task<CaptureSpec> FakeTargetPicker::selectTarget(CaptureKind kind, bool, bool) {
    const char* names[] = {"display", "window", "region"};
    log_.add(std::string("picker.selectTarget ") + names[static_cast<int>(kind)]);
    if (gate) {
        co_await gate->pass();
    }
    if (cancels) {
        throw CancellationError("the pick was cancelled");
    }
    Display display;
    display.displayID = 1;
    display.width = 1920;
    display.height = 1080;
    display.frame = Rect(0, 0, 1920, 1080);
    co_return CaptureSpec(CaptureTarget::display(shareable(display)), std::nullopt);
}
void FakeTargetPicker::dismissSelection(bool keepOverlays) {
    log_.add("picker.dismissSelection " + flag(keepOverlays));
}
void FakeTargetPicker::closeSelectOverlays() {
    log_.add("picker.closeSelectOverlays");
}
void FakeTargetPicker::cleanup() {
    log_.add("picker.cleanup");
}

// ---- annotation and burn ----

std::shared_ptr<AnnotationOverlay> FakeOverlayFactory::makeOverlay(AnnotationModel&,
                                                                   const ScreenDescription& screen) {
    auto overlay = std::make_shared<FakeOverlay>();
    overlay->screenDisplayId = screen.displayID;
    made.push_back(overlay);
    return overlay;
}

std::shared_ptr<AnnotationOverlay> FakeOverlayFactory::makeOverlay(AnnotationModel&, Rect frame,
                                                                   FrameProvider trackingWindowFrame) {
    auto overlay = std::make_shared<FakeOverlay>();
    overlay->frame = frame;
    overlay->follow = std::move(trackingWindowFrame);
    made.push_back(overlay);
    return overlay;
}

std::vector<std::shared_ptr<FakeOverlay>> FakeOverlayFactory::open() const {
    std::vector<std::shared_ptr<FakeOverlay>> result;
    for (const auto& overlay : made) {
        if (!overlay->closed) {
            result.push_back(overlay);
        }
    }
    return result;
}

std::shared_ptr<CameraBurnControls> FakeBurnFactory::makeControls(WidgetViewModel&) {
    auto controls = std::make_shared<FakeBurnControls>();
    made.push_back(controls);
    return controls;
}

// ---- the world ----

ViewModelWorld::ViewModelWorld() {
    AlertPresenter::setShared(&loggedAlerts);
}

ViewModelWorld::~ViewModelWorld() {
    // The model's teardown cancels its watchers; let them end before the executor and the clock go.
    model.reset();
    settle();
    clock.advance(std::chrono::seconds(1), main);
    settle();
    AlertPresenter::setShared(nullptr);
}

void ViewModelWorld::make(bool withWidgetWindow) {
    if (withWidgetWindow) {
        widget = std::make_unique<QWidget>();
        setWindowIdentifier(widget.get(), WindowID::main);
        widget->resize(240, 383);
        widget->show();
    }
    WidgetViewModelDependencies deps;
    deps.mainExecutor = &main;
    deps.clock = &clock;
    deps.defaults = defaults.get();
    deps.notificationCenter = &center;
    deps.alerts = &loggedAlerts;
    deps.recordingState = recordingState;
    deps.cameraController = camera;
    deps.audioController = microphone;
    deps.recordingController = recording;
    deps.apiService = api;
    deps.authenticationDataSource = signIn;
    deps.targetPicker = picker;
    deps.annotationState = annotation;
    deps.annotationOverlays =
        overlayFactory ? overlayFactory : std::shared_ptr<AnnotationOverlayFactory>(overlays);
    deps.cameraBurn = burn;
    deps.findWidgetWindow = [] {
        return findWindow(WindowID::main);
    };
    deps.playSound = [this](std::string name, std::string type, double volume) {
        log.add("sound " + name + "." + type);
        sounds.emplace_back(std::move(name), std::move(type), volume);
    };
    deps.undockWidget = [this] {
        ++undocks;
    };
    deps.screenCapturePreflight = [this] {
        return screenCapturePermitted;
    };
    deps.prewarmEnvironment = [this] {
        ++prewarms;
        return nothing();
    };
    model = WidgetViewModel::make(std::move(deps));
    settle();
}

void ViewModelWorld::advance(Clock::Duration delta) {
    clock.advance(delta, main);
    settle();
}

std::vector<std::string> ViewModelWorld::alertTexts() const {
    std::vector<std::string> texts;
    for (const auto& shown : alerts.shown()) {
        std::string buttons;
        for (const auto& button : shown.alert.buttons) {
            buttons += (buttons.empty() ? "" : ",") + button;
        }
        texts.push_back(shown.alert.messageText + "|" + shown.alert.informativeText + "|" + buttons);
    }
    return texts;
}

} // namespace qv::test
