#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<void> RecordingController::startCameraRecording() {
    throw std::logic_error("camera-only takes are not available yet");
    co_return;
}

Task<void> RecordingController::beginCameraRecording() {
    co_return;
}

} // namespace qv
