#include "widget/session/RecordingController.h"

#include "platform/async/Hop.h"
#include "widget/session/RecordingBounds.h"

namespace qv {

Task<std::optional<Rect>> RecordingController::recordingBounds() {
    auto self = shared_from_this();
    co_await hop(executor_);
    const std::optional<CaptureTarget> target =
        deps_.screenCapture ? deps_.screenCapture->captureTarget() : std::nullopt;
    if (!target) {
        co_return std::nullopt;
    }
    // The overlay is placed in global points: a crop is kept relative to its display.
    if (std::optional<Rect> crop = globalCropBounds(*target)) {
        co_return crop;
    }
    if (target->isWindow()) {
        co_return co_await windowCaptureBounds();
    }
    co_return std::nullopt;
}

} // namespace qv
