// TEMPORARY: stand-ins for the view model's annotation, menu, observer and device operations until their own
// files (WidgetViewModelAnnotation.cpp, WidgetViewModelMenu.cpp, WidgetViewModelObservers.cpp,
// WidgetViewModelDevices.cpp) land; each section goes when its file arrives. None of them does the real
// work: they exist so that the model links and the take's own operations can be tested meanwhile.

#include "widget/viewmodel/WidgetViewModel.h"

namespace qv {

// ---- WidgetViewModelAnnotation.cpp
// --------------------------------------------------------------------------
void WidgetViewModel::pushAnnotationStrokes() {}
void WidgetViewModel::startAnnotationPushTimer() {}
void WidgetViewModel::activateAnnotation() {}
void WidgetViewModel::deactivateAnnotation() {}
Task<void> WidgetViewModel::createAnnotationOverlays(bool) {
    co_return;
}
void WidgetViewModel::makeAnnotationOverlays() {}
void WidgetViewModel::closeAnnotationOverlays() {}
bool WidgetViewModel::isCameraBurnEnabled(bool) {
    return false;
}
void WidgetViewModel::prepareCameraBurn(std::optional<CaptureTarget>) {}
void WidgetViewModel::revealCameraBurnControls() {}
void WidgetViewModel::positionCameraBurn(CaptureTarget) {}
void WidgetViewModel::teardownCameraBurn() {}

// ---- WidgetViewModelMenu.cpp
// --------------------------------------------------------------------------------
Task<void> WidgetViewModel::recordWindow() {
    co_return;
}
Task<void> WidgetViewModel::recordArea() {
    co_return;
}
Task<void> WidgetViewModel::recordInstant() {
    co_return;
}
Task<void> WidgetViewModel::recordDisplay() {
    co_return;
}
Task<void> WidgetViewModel::fetchWorkspace() {
    co_return;
}
Task<bool> WidgetViewModel::confirmCancel(QWidget*) {
    co_return false;
}
Task<bool> WidgetViewModel::showCancelAlert(QWidget*) {
    co_return false;
}
Task<void> WidgetViewModel::handleCameraDisconnected(std::string) {
    co_return;
}
Task<void> WidgetViewModel::handleMicrophoneDisconnected(std::string) {
    co_return;
}
Task<void> WidgetViewModel::showMicDisconnectedChoice(std::string, std::optional<Device>) {
    co_return;
}

// ---- WidgetViewModelObservers.cpp
// ---------------------------------------------------------------------------
void WidgetViewModel::setupFailedAudioObserver() {}
void WidgetViewModel::setupCameraStateObserver() {}
void WidgetViewModel::setupAudioStateObserver() {}
Task<void> WidgetViewModel::showAudioChoice() {
    co_return;
}
Task<void> WidgetViewModel::showCameraErrorAlert(CameraError) {
    co_return;
}
Task<void> WidgetViewModel::showMicrophoneErrorAlert(AudioError) {
    co_return;
}

// ---- WidgetViewModelDevices.cpp
// -----------------------------------------------------------------------------
Task<void> WidgetViewModel::selectCamera(Device) {
    co_return;
}
Task<void> WidgetViewModel::selectMicrophone(Device) {
    co_return;
}
Task<void> WidgetViewModel::setup() {
    co_return;
}
void WidgetViewModel::trackAuthentication() {}
void WidgetViewModel::refreshCaptureExclusions() {}
bool WidgetViewModel::isSessionActive() const {
    return recordingState_->sessionState().kind == SessionState::Kind::recording || isBusy();
}
bool WidgetViewModel::isBusy() const {
    return recordingState_->sessionState().kind == SessionState::Kind::preparing || isStopping.get() ||
           isRestarting.get() || requesting.get();
}
Device WidgetViewModel::selectedMicrophoneDevice() const {
    return recordingState_->selectedMicrophoneDevice.get();
}

} // namespace qv
