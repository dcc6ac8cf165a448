#include "widget/session/RecordingController.h"

#include "core/foundation/Preferences.h"
#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<bool> RecordingController::runPreflightChecks() {
    co_return true;
}

Task<void> RecordingController::startActivityLogging(std::filesystem::path takeFolder, Size screenSize) {
    auto self = shared_from_this();
    if (!isEventLoggingEnabled(defaults_)) {
        co_return;
    }
    if (deps_.mouseLogging) {
        co_await deps_.mouseLogging->start(takeFolder, screenSize);
    }
    if (deps_.keyboardLogging) {
        co_await deps_.keyboardLogging->start(takeFolder, screenSize);
    }
}

} // namespace qv
