/*
 * Adapts the screen controller and its capture engine to the screen interface that the recording
 * controller drives. Stream control and target queries go to the screen controller; first-frame
 * checks, frame waits, heartbeat suspension and the finished content filter go to the engine it
 * supplied at construction. The only state of its own is the main display's P3 answer, which
 * prepareCapture refreshes, so that call must finish before the answer is read for a start.
 */
#include "widget/session/RecordingControllerScreenCapture.h"

#include "platform/capture/ShareableTargets.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/targets/ScreenController.h"

namespace qv {

// The engine is fetched through the member because the parameter has already been moved from; this
// relies on screenController_ being declared before engine_.
ScreenControllerCapture::ScreenControllerCapture(std::shared_ptr<ScreenController> screenController)
    : screenController_(std::move(screenController)), engine_(screenController_->captureEngine()) {}

Task<void> ScreenControllerCapture::prepareCapture(CaptureTarget target, bool burnAnchoredWindowCapture) {
    co_await screenController_->prepareCapture(std::move(target), burnAnchoredWindowCapture);
    // Cached because isMainDisplayP3() answers synchronously. When the preparation above throws,
    // the earlier answer stays.
    mainDisplayP3_ = co_await screenController_->isMainDisplayP3();
}

Task<void> ScreenControllerCapture::startCapturingScreen(OnStreamTerminated onStreamTerminated,
                                                         bool supportsP3) {
    // Bridges two callback shapes: the plain string becomes an engaged optional, so even an empty
    // message reaches the receiver as present.
    ScreenController::StreamTerminated terminated = [onStreamTerminated](std::exception_ptr error,
                                                                         std::string message) -> Task<void> {
        // Invoking an empty std::function would throw, so a missing callback ends the notification
        // quietly.
        if (onStreamTerminated) {
            co_await onStreamTerminated(error, std::move(message));
        }
    };
    co_await screenController_->startCapturingScreen(std::move(terminated), supportsP3);
}

Task<void> ScreenControllerCapture::stopCapturingScreen() {
    co_await screenController_->stopCapturingScreen();
}

bool ScreenControllerCapture::isRunning() const {
    return screenController_->isRunning();
}

std::optional<CaptureTarget> ScreenControllerCapture::captureTarget() const {
    return screenController_->captureTarget();
}

std::optional<DisplaySpec> ScreenControllerCapture::displaySpec() const {
    return screenController_->displaySpec();
}

std::optional<WindowSpec> ScreenControllerCapture::windowSpec() const {
    return screenController_->windowSpec();
}

std::optional<AreaSpec> ScreenControllerCapture::areaSpec() const {
    return screenController_->areaSpec();
}

bool ScreenControllerCapture::supportsP3() const {
    return screenController_->supportsP3();
}

std::optional<std::uint32_t> ScreenControllerCapture::keyDisplayId() const {
    return screenController_->keyDisplayId();
}

std::optional<Rect> ScreenControllerCapture::targetDisplayFrame() const {
    // Held in a local because the display and window pointers below are taken from this value.
    const auto target = captureTarget();
    if (!target) {
        return std::nullopt;
    }
    if (const auto* display = target->asDisplay(); display && display->display) {
        return display->display->frame;
    }
    if (const auto* window = target->asWindow(); window && window->display) {
        return window->display->frame;
    }
    return std::nullopt;
}

std::optional<Rect> ScreenControllerCapture::currentWindowFrame() const {
    const auto target = captureTarget();
    if (const auto* window = target ? target->asWindow() : nullptr; window && window->window) {
        return window->window->frame;
    }
    return std::nullopt;
}

Task<void> ScreenControllerCapture::refreshContentFilter(Clock::ContinuousTime notBefore) {
    const auto target = captureTarget();
    if (!target) {
        co_return;
    }
    // The filter is built before the engine is touched, so a failed build leaves the engine's
    // current filter in place.
    auto filter = co_await screenController_->makeContentFilter(*target, notBefore);
    co_await engine_->updateContentFilter(std::move(filter));
}

bool ScreenControllerCapture::firstFrameDelivered() const {
    return engine_->firstFrameDelivered();
}

Task<bool> ScreenControllerCapture::awaitFrameComposited(Clock::HostTime hostTime, Clock::Duration timeout) {
    // Nanoseconds over a matching timescale keep whole counts: 2.5 s becomes 2'500'000'000 over
    // 1'000'000'000.
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(hostTime.time_since_epoch());
    co_return co_await engine_->awaitFrameComposited(MediaTime::make(nanoseconds.count(), 1'000'000'000),
                                                     timeout);
}

void ScreenControllerCapture::setSyntheticEmissionSuspended(bool suspended) {
    engine_->setSyntheticEmissionSuspended(suspended);
}

bool ScreenControllerCapture::isScreenPermissionLost(std::exception_ptr error) const {
    // Rethrowing a null exception_ptr is undefined, and a stream may end without an error object.
    if (!error) {
        return false;
    }
    // An exception_ptr reveals its type only when rethrown; the catch-all keeps unrelated errors
    // from escaping and answers false.
    try {
        std::rethrow_exception(error);
    } catch (const CaptureEngineError& e) {
        return e.kind() == CaptureEngineError::Kind::screenPermissionLost;
    } catch (...) {
        return false;
    }
}

} // namespace qv
