#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<bool> RecordingController::cancelRecording() {
    auto self = shared_from_this();
    co_await hop(executor_);
    auto session = managerState_;
    if (!co_await session->claimTeardown()) {
        lastGateRejectedSession_ = session;
        co_return false;
    }
    co_await releaseStartupResources(true, nullptr);
    co_await session->markTeardownCompleted();
    co_return true;
}

Task<void> RecordingController::ensureStopped() {
    auto self = shared_from_this();
    co_await hop(executor_);
    auto session = lastGateRejectedSession_ ? lastGateRejectedSession_ : managerState_;
    lastGateRejectedSession_ = nullptr;
    if (!co_await session->teardownStarted()) {
        co_await stopRecording(false, nullptr);
    }
    co_await session->waitForTeardown();
}

} // namespace qv
