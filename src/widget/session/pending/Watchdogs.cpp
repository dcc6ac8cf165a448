#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<void> RecordingController::consumeElapsedTime(ElapsedTick) {
    co_return;
}

Task<void> RecordingController::startPartsFlowWatchdog(std::shared_ptr<RecordingManagerState>) {
    co_return;
}

void RecordingController::stopHealthMonitors() {
    partsFlowTask_.cancel();
    partsFlowTask_ = {};
}

void RecordingController::startBufferPoolStats() {}

Task<void> RecordingController::logScreenFailureStorage() {
    co_return;
}

} // namespace qv
