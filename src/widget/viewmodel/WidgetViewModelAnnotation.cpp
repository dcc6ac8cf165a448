// On-screen annotation during a take (the overlays, their mouse and Esc handling, the widget's level, the
// stroke push) and the camera bubble burned into the screen video (prepare, reveal, placement, teardown).

#include "widget/viewmodel/WidgetViewModel.h"

#include "platform/async/Hop.h"
#include "platform/capture/ShareableTargets.h"
#include "platform/ui/WindowLayer.h"
#include "widget/capture/CameraController.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <QWidget>

namespace qv {
namespace {

/// The strokes reach a window recording thirty times a second.
constexpr Clock::Duration kAnnotationPushPeriod = std::chrono::nanoseconds(1'000'000'000 / 30);
/// The widget stays one above the overlay panels while the user draws.
constexpr int kDrawingWidgetLevel = WindowLevel::status + 1;
// Read when drawing ends: a stored 0 clears the strokes at once. With nothing stored the default
// of 3 applies, so deactivateAnnotation leaves them in place.
constexpr const char* kAutoFadeKey = "annotationAutoFade";
constexpr std::int64_t kDefaultAutoFadeSeconds = 3;
/// The bubble sits this far in from the bottom-right corner of the recorded window or area.
constexpr double kBubbleInset = 16;
/// A bubble of this width (within kBubbleWidthTolerance) is left where it is placed, not kept beside the
/// target.
constexpr double kFixedBubbleWidth = 180;
// The comparison is strict: widths of 179, 180 and 181 match, 178 and 182 do not.
constexpr double kBubbleWidthTolerance = 2;

bool isRecording(const RecordingState& state) {
    return state.sessionState().kind == SessionState::Kind::recording;
}

/// The recorded rectangle of a window target or of a drawn area, in global top-left coordinates.
std::optional<Rect> targetRect(const CaptureTarget& target) {
    if (const auto* window = target.asWindow()) {
        if (!window->window) {
            return std::nullopt;
        }
        return window->window->frame;
    }
    // A display target without a crop yields no rectangle, so for a whole-display take
    // positionCameraBurn leaves the bubble where it is.
    const auto* display = target.asDisplay();
    if (!display || !display->crop || !display->display) {
        return std::nullopt;
    }
    // The crop is relative to its display, so the display's origin is added: a crop at (100, 50)
    // on a display at (1920, 0) gives (2020, 50).
    const Point origin = display->display->frame.origin;
    return Rect(display->crop->origin.x + origin.x, display->crop->origin.y + origin.y,
                display->crop->size.width, display->crop->size.height);
}

// Hops to the main executor before it touches the controller, so an overlay may ask for the bounds
// from elsewhere. Both parameters are taken by value because they must outlive the suspensions;
// the shared pointer keeps the controller alive meanwhile.
Task<std::optional<Rect>> recordingBoundsOnMain(std::shared_ptr<RecordingControllerProtocol> controller,
                                                Executor* main) {
    co_await hop(*main);
    co_return co_await controller->recordingBounds();
}

} // namespace

// ---- strokes ----

void WidgetViewModel::pushAnnotationStrokes() {
    // Works on a copy, so adding the unfinished stroke at the end shows it in the recording while
    // it is being drawn and leaves the model's own list unchanged.
    auto strokes = annotationState_->strokes();
    if (auto current = annotationState_->currentStroke()) {
        strokes.push_back(std::move(*current));
    }
    recordingController_->updateAnnotationStrokes(strokes);
}

void WidgetViewModel::startAnnotationPushTimer() {
    // Cancels the previous timer first; otherwise a second activation would leave two timers
    // pushing strokes.
    if (const auto timer = annotationPushTimer.get()) {
        timer->cancel();
    }
    Executor* main = &mainExecutor_;
    // The model holds the timer and the timer holds the tick, so a strong reference here would
    // keep the model alive in a cycle.
    std::weak_ptr<WidgetViewModel> weak = weak_from_this();
    auto tick = [main, weak] {
        detachWeak(*main, weak, [](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
            self->pushAnnotationStrokes();
            co_return;
        });
    };
    annotationPushTimer.set(
        std::make_shared<RepeatingTimer>(mainExecutor_, kAnnotationPushPeriod, tick, clock_));
}

// ---- drawing on and off ----

void WidgetViewModel::activateAnnotation() {
    annotationState_->isAnnotating().set(true);
    startAnnotationPushTimer();
    if (QWidget* window = widgetWindow_->window()) {
        setWindowLevel(window, kDrawingWidgetLevel);
    }
    if (annotationOverlays.get().empty() && !isCreatingAnnotationOverlays.get()) {
        // Marked at once, not when the task runs, so a second activation in the same turn builds no second
        // set of overlays.
        isCreatingAnnotationOverlays.set(true);
        detachWeak(mainExecutor_, weak_from_this(), [](std::shared_ptr<WidgetViewModel> self) -> Task<void> {
            co_await self->createAnnotationOverlays(true);
        });
        return;
    }
    // The creation under way sets the mouse handling of its overlays itself when it finishes, so
    // there is nothing to switch here.
    if (isCreatingAnnotationOverlays.get()) {
        return;
    }
    // Overlays left open by an earlier deactivation are reused: they were made to ignore the
    // mouse, not closed.
    for (const auto& overlay : annotationOverlays.get()) {
        setOverlayInteractive(*overlay, true);
    }
    if (isRecording(recordingState())) {
        refreshContentFilterSoon();
    }
}

void WidgetViewModel::deactivateAnnotation() {
    annotationState_->isAnnotating().set(false);
    if (const auto timer = annotationPushTimer.get()) {
        timer->cancel();
        annotationPushTimer.set(nullptr);
    }
    // One last push after the timer is gone, so that what was drawn since the last tick still
    // reaches the recording. It must come before the possible clear below.
    pushAnnotationStrokes();
    for (const auto& overlay : annotationOverlays.get()) {
        setOverlayInteractive(*overlay, false);
    }
    if (QWidget* window = widgetWindow_->window()) {
        // During a recording the widget drops one level, from status + 1 to status; otherwise it
        // becomes a normal window again.
        setWindowLevel(window, isRecording(recordingState()) ? WindowLevel::status : WindowLevel::normal);
    }
    if (defaults_.integerValue(kAutoFadeKey).value_or(kDefaultAutoFadeSeconds) == 0) {
        annotationState_->clear();
        notificationCenter_.post(WidgetNotification::annotationStrokesChanged);
    }
}

void WidgetViewModel::setOverlayInteractive(AnnotationOverlay& overlay, bool interactive) {
    overlay.setIgnoresMouseEvents(!interactive);
    // The old monitor goes in both directions: switching off needs it gone, and switching on twice
    // must not leave two monitors for one overlay.
    removeEscMonitor(overlay);
    if (!interactive) {
        if (QWidget* window = overlay.window()) {
            window->setCursor(Qt::ArrowCursor);
        }
        return;
    }
    // The Esc handler captures just the notification centre, so a monitor keeps neither the model
    // nor the overlay alive.
    NotificationCenter* center = &notificationCenter_;
    auto onEscape = [center] {
        center->post(WidgetNotification::deactivateAnnotation);
    };
    if (escMonitorFactory_) {
        if (auto monitor = escMonitorFactory_(onEscape)) {
            escMonitors_.emplace_back(&overlay, std::move(monitor));
        }
    }
    overlay.makeKeyAndOrderFront();
}

// Entries are matched by the overlay's address, so this must run before the overlay is released: a
// later overlay could be given the same address. Does nothing when the overlay has no monitor.
void WidgetViewModel::removeEscMonitor(const AnnotationOverlay& overlay) {
    std::erase_if(escMonitors_, [&](const auto& entry) { return entry.first == &overlay; });
}

void WidgetViewModel::refreshContentFilterSoon() {
    // Runs detached so that synchronous callers need not wait. The task holds the controller
    // itself and does not depend on the model staying alive.
    detach(mainExecutor_, [controller = recordingController_]() -> Task<void> {
        co_await controller->refreshContentFilter();
    });
}

// ---- the overlays ----

Task<void> WidgetViewModel::createAnnotationOverlays(bool interactive) {
    const auto self = shared_from_this(); // alive across the awaits below
    for (const auto& overlay : annotationOverlays.get()) {
        removeEscMonitor(*overlay);
        overlay->close();
    }
    annotationOverlays.set({});
    // Set here too, for callers other than activateAnnotation. While it is true, an activation
    // during the awaits below starts no second set.
    isCreatingAnnotationOverlays.set(true);

    bool duringTake = false;
    if (!isRecording(recordingState())) {
        makeAnnotationOverlays();
    } else {
        // Remembered before the first await, because the session state may change while this
        // coroutine is suspended.
        duringTake = true;
        if (const auto bounds = co_await recordingController_->recordingBounds()) {
            // Over the recorded window or area, following the window as it moves.
            AnnotationOverlayFactory::FrameProvider follow = [controller = recordingController_,
                                                              main = &mainExecutor_] {
                return recordingBoundsOnMain(controller, main);
            };
            appendOverlay(
                annotationOverlayFactory_->makeOverlay(*annotationState_, *bounds, std::move(follow)));
        } else {
            // Without bounds the overlay covers the recorded display. If the controller gives no
            // display id, or no screen carries it, every screen gets an overlay instead.
            const auto displayId = co_await recordingController_->keyDisplayId();
            std::optional<ScreenDescription> keyScreen;
            if (displayId) {
                for (const auto& screen : annotationOverlayFactory_->screens()) {
                    if (screen.displayID == displayId) {
                        keyScreen = screen;
                        break;
                    }
                }
            }
            if (keyScreen) {
                appendOverlay(annotationOverlayFactory_->makeOverlay(*annotationState_, *keyScreen));
            } else {
                makeAnnotationOverlays();
            }
        }
    }
    // The list is read after the awaits, so the mouse handling is applied to whatever overlays are
    // present now.
    for (const auto& overlay : annotationOverlays.get()) {
        setOverlayInteractive(*overlay, interactive);
    }
    if (duringTake) {
        refreshContentFilterSoon();
    }
    isCreatingAnnotationOverlays.set(false);
}

void WidgetViewModel::appendOverlay(std::shared_ptr<AnnotationOverlay> overlay) {
    markInUse();
    // The list is copied, extended and written back whole, because it is the write through set
    // that notifies the observers.
    auto overlays = annotationOverlays.get();
    overlays.push_back(std::move(overlay));
    annotationOverlays.set(std::move(overlays));
}

void WidgetViewModel::makeAnnotationOverlays() {
    for (const auto& screen : annotationOverlayFactory_->screens()) {
        appendOverlay(annotationOverlayFactory_->makeOverlay(*annotationState_, screen));
    }
}

// Unlike deactivateAnnotation, this closes the overlays and clears the strokes whatever the
// auto-fade setting.
void WidgetViewModel::closeAnnotationOverlays() {
    for (const auto& overlay : annotationOverlays.get()) {
        removeEscMonitor(*overlay);
        overlay->close();
    }
    annotationOverlays.set({});
    annotationState_->isAnnotating().set(false);
    annotationState_->clear();
}

// ---- camera burn ----

bool WidgetViewModel::isCameraBurnEnabled(bool notCameraMode) {
    // Without a burn factory there is no bubble window to burn in: the camera stays a track of its own.
    if (!cameraBurn_ || !notCameraMode || recordingState().selectedCameraDevice.get().id == Device::none.id) {
        return false;
    }
    // The qualification is needed: the member of the same name would hide the free function. The
    // answer comes from the saved preferences, not from whether a burn is running.
    return qv::isCameraBurnActive(defaults_);
}

// First of two steps: it stores the target and marks the burn active, and revealCameraBurnControls
// later builds the controls and places the bubble. Check isCameraBurnEnabled first, since this
// uses the burn factory without a null check.
void WidgetViewModel::prepareCameraBurn(std::optional<CaptureTarget> target) {
    // A burn already prepared or shown keeps its first target; teardownCameraBurn must run before
    // another can be prepared.
    if (cameraBurnController_ || burnRevealPending_) {
        return;
    }
    markInUse();
    isCameraBurnActive.set(true);
    burnControlsVisible.set(true);
    pendingBurnTarget_ = std::move(target);
    burnRevealPending_ = true;
    if (QWidget* window = widgetWindow_->window()) {
        const std::uint64_t number = ownWindowId(window);
        // The window id is 64 bits wide but the factory takes 32, so zero or a larger value is not
        // passed on rather than being cut short.
        if (number > 0 && number <= std::numeric_limits<std::uint32_t>::max()) {
            cameraBurn_->setBurnedCameraWindowNumber(static_cast<std::uint32_t>(number));
        }
    }
    if (undockWidget_) {
        undockWidget_();
    }
}

void WidgetViewModel::revealCameraBurnControls() {
    // Acts once per preparation: a second reveal, or one that arrives after a teardown, finds
    // nothing pending and returns.
    if (!burnRevealPending_ || !isCameraBurnActive.get() || cameraBurnController_) {
        return;
    }
    burnRevealPending_ = false;
    if (QWidget* window = widgetWindow_->window()) {
        window->setWindowOpacity(1.0);
        window->raise();
    }
    // The controls must exist before the placement, because positionCameraBurn moves nothing
    // without them.
    cameraBurnController_ = cameraBurn_->makeControls(*this);
    if (pendingBurnTarget_) {
        positionCameraBurn(*pendingBurnTarget_);
    }
    pendingBurnTarget_.reset();
}

void WidgetViewModel::positionCameraBurn(CaptureTarget target) {
    const auto r = targetRect(target);
    if (!r) {
        return;
    }
    const auto screens = annotationOverlayFactory_->screens();
    if (screens.empty()) {
        return;
    }
    // The controls keep the bubble beside a rectangle in bottom-left coordinates, flipped on the first
    // screen's height.
    const double screenHeight = screens.front().frame.size.height;
    // On a screen 1080 high, a window at (100, 200) sized 800 x 600 flips to y = 1080 - (200 +
    // 600) = 280.
    const Rect flipped(r->origin.x, screenHeight - (r->origin.y + r->size.height), r->size.width,
                       r->size.height);
    if (!cameraBurnController_) {
        return;
    }
    cameraBurnController_->setAutoPositionTarget(flipped);
    QWidget* window = widgetWindow_->window();
    if (!window) {
        return;
    }
    const double width = window->width();
    const double height = window->height();
    // The bubble's bottom-left corner goes to (maxX - inset - width, minY + inset) in bottom-left
    // coordinates; the window is moved by its top-left corner.
    const double left = flipped.origin.x + flipped.size.width - kBubbleInset - width;
    // Continuing that example with a 200 x 200 bubble: left is 100 + 800 - 16 - 200 = 684, bottom
    // is 280 + 16 = 296 and top is 1080 - 296 - 200 = 584.
    const double bottom = flipped.origin.y + kBubbleInset;
    const double top = screenHeight - bottom - height;
    window->move(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
    // Clearing the target comes after the move, so a bubble of the fixed width is still placed
    // once and then no longer follows the rectangle.
    if (std::abs(width - kFixedBubbleWidth) < kBubbleWidthTolerance) {
        cameraBurnController_->setAutoPositionTarget(std::nullopt);
    }
}

void WidgetViewModel::teardownCameraBurn() {
    // Covers a burn that is shown and one merely prepared. With neither it returns early, which
    // also keeps a model without a burn factory from reaching the call on it below.
    if (cameraBurnController_) {
        cameraBurnController_->close();
    } else if (!isCameraBurnActive.get() && !burnRevealPending_) {
        return;
    }
    cameraBurnController_.reset();
    cameraBurn_->setBurnedCameraWindowNumber(std::nullopt);
    // Resetting the pending state together with the controls lets prepareCameraBurn pass its guard
    // for the next take.
    burnRevealPending_ = false;
    pendingBurnTarget_.reset();
    isCameraBurnActive.set(false);
}

} // namespace qv
