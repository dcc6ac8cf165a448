#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<void> RecordingController::pauseRecording() {
    co_return;
}

Task<void> RecordingController::resumeRecording() {
    co_return;
}

} // namespace qv
