// The count-in's end and the anchoring barrier, and re-applying the content filter to a running stream.

#include "platform/async/Hop.h"
#include "widget/session/RecordingController.h"

namespace qv {

Task<void> RecordingController::awaitCountInBarrier(bool screenCaptured) {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (!screenCaptured) {
        co_return;
    }
    const auto barrier = clock_.hostNow();
    const bool composited =
        co_await deps_.screenCapture->awaitFrameComposited(barrier, kCompositedFrameTimeout);
    if (!composited) {
        logger_.warning(
            "[RecordingController] No frame composited within 0.25 seconds of the count-in dismissal — "
            "anchoring the clock without the barrier");
    }
}

Task<void> RecordingController::refreshContentFilter() {
    auto self = shared_from_this();
    co_await hop(executor_);
    auto& screen = *deps_.screenCapture;
    if (!screen.isRunning() || !screen.captureTarget()) {
        co_return;
    }
    try {
        co_await screen.refreshContentFilter(clock_.continuousNow());
    } catch (const std::exception&) {
        // The stream keeps its previous filter.
    }
}

} // namespace qv
