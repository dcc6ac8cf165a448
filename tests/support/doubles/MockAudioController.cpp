/*
 * Stores the selected device and the audio output and hands them back, while the lifecycle methods
 * finish without doing anything. Stored values are read and written through executor_, so that
 * accesses from different tasks do not overlap; methods with a fixed answer touch no field and
 * skip it. The level provider and the power meter are real objects made in the constructor.
 */
#include "support/doubles/MockAudioController.h"

#include "platform/async/OnExecutor.h"
#include "platform/async/ThreadPool.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/capture/PowerMeterOptimized.h"

namespace qv {

// Uses the shared pool; a test that wants to control where the work runs passes its own executor.
MockAudioController::MockAudioController() : MockAudioController(ThreadPool::shared()) {}

MockAudioController::MockAudioController(Executor& underlying)
    : executor_(underlying, "MockAudioController"),
      audioLevelsProvider_(std::make_shared<AudioLevelsProvider>()),
      powerMeter_(std::make_shared<PowerMeterOptimized>()) {}

Task<Device> MockAudioController::selectedDevice() {
    return readOn(executor_, selectedDevice_);
}

Task<std::shared_ptr<CaptureAudioDataOutput>> MockAudioController::audioDataOutput() {
    // Null until setAudioDataOutput() has stored an output.
    return readOn(executor_, audioDataOutput_);
}

Task<std::shared_ptr<CaptureSession>> MockAudioController::captureSession() {
    // No method here assigns this field, so the result is null; a double that needs a session
    // overrides this method.
    return readOn(executor_, captureSession_);
}

Task<std::shared_ptr<AudioLevelProvider>> MockAudioController::powerMeter() {
    return readOn(executor_, powerMeter_);
}

Task<bool> MockAudioController::isRunning() {
    // Stays false even after activateMicrophone(), which changes no state.
    co_return false;
}

Task<std::optional<MicrophoneSpec>> MockAudioController::microphoneSpec() {
    return readOn(executor_, microphoneSpec_);
}

Task<void> MockAudioController::setUp() {
    co_return;
}

Task<void> MockAudioController::activateMicrophone() {
    co_return;
}

Task<void> MockAudioController::stopAudio() {
    co_return;
}

Task<void> MockAudioController::selectDevice(Device device, bool /*savePreference*/) {
    // The preference flag is ignored, so the choice lives only as long as this object.
    return writeOn(executor_, selectedDevice_, std::move(device));
}

Task<void> MockAudioController::setAudioDataOutput(std::shared_ptr<CaptureAudioDataOutput> output) {
    return writeOn(executor_, audioDataOutput_, std::move(output));
}

Task<std::optional<std::pair<double, int>>> MockAudioController::microphoneCapabilities() {
    co_return std::nullopt;
}

Task<void> MockAudioController::cancelSubscriptions() {
    co_return;
}

} // namespace qv
