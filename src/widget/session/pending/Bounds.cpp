#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"

// Stand-in until the file of this subject lands (see CMakeLists.txt): the least that keeps the controller
// whole.

namespace qv {

Task<std::optional<Rect>> RecordingController::recordingBounds() {
    co_return co_await windowCaptureBounds();
}

} // namespace qv
