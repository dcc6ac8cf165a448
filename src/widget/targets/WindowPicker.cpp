/*
 * Runs an interactive pick of a display, a window or a drawn area as a coroutine that returns the
 * chosen target. selectTarget reads the environment, parks its continuation in currentOperation_
 * and puts up overlays and pointer interception; after that, pointer and key events drive
 * everything. Hovering records the target under the pointer in currentTarget_, and a click or a
 * finished area starts the count-in and passes through finishSelection, which resumes the caller;
 * Esc takes the same path with a cancellation. pickCounter_ numbers the picks so that late
 * asynchronous work can tell it is stale. Timers and workspace changes post to the main executor
 * before they touch this state.
 */
#include "widget/targets/WindowPicker.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

#include "platform/async/Cancellation.h"
#include "platform/async/Spawn.h"
#include "platform/capture/ShareableTargets.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/targets/HoverTracking.h"
#include "widget/targets/RectGeometry.h"

// The pick holds the pointer through its grab and hears Esc and Space through the session-wide key monitor,
// so the application the user was in keeps the focus while a display or window is picked. Only the area
// drawing asks for the keys (Esc cancels there too); the focus goes back to that application when the drawing
// closes.

namespace qv {
namespace {

// The highlight is moved to this small frame while the pointer is over no window. It stays open
// there, so the next window reuses it.
constexpr Rect kParkedHighlightFrame{0, 0, 10, 10};

// Cursors of the X cursor font: the pick's own (the grab's), the tap-to-record one over a select view, and
// those of the area drawing, one for each resize handle.
constexpr const char* kPickCursor = "crosshair";
constexpr const char* kDrawingBaseCursor = "left_ptr";
constexpr const char* kTapToRecordCursor = "hand2";

// None means that no cursor is forced, and forceCursor then falls back to the grab's own. The
// first switch is left by `break` for a handle alone, so the handle's position is read just in
// that case.
std::optional<std::string> drawingCursorName(const AreaCursor& cursor) {
    switch (cursor.kind) {
    case AreaCursor::Kind::arrow:
        return std::nullopt;
    case AreaCursor::Kind::crosshair:
        return "crosshair";
    case AreaCursor::Kind::move:
        return "fleur";
    case AreaCursor::Kind::handle:
        break;
    }
    switch (cursor.handle) {
    case ResizeHandlePosition::topLeft:
        return "top_left_corner";
    case ResizeHandlePosition::topRight:
        return "top_right_corner";
    case ResizeHandlePosition::bottomLeft:
        return "bottom_left_corner";
    case ResizeHandlePosition::bottomRight:
        return "bottom_right_corner";
    case ResizeHandlePosition::leftMiddle:
        return "left_side";
    case ResizeHandlePosition::rightMiddle:
        return "right_side";
    case ResizeHandlePosition::topMiddle:
        return "top_side";
    case ResizeHandlePosition::bottomMiddle:
        return "bottom_side";
    case ResizeHandlePosition::none:
        break;
    }
    return std::nullopt;
}

// A screen without an identifier gives an empty string, which the area drawing tests before it
// asks for a stored area.
std::string displayIdText(const ScreenDescription& screen) {
    return screen.displayID ? std::to_string(*screen.displayID) : std::string();
}

// The frame counts as well as the identifier, so a screen that was moved or resized during a pick
// is taken as a new one and gets a fresh drawing.
bool sameScreen(const ScreenDescription& a, const ScreenDescription& b) {
    return a.displayID == b.displayID && a.frame == b.frame;
}

} // namespace

std::shared_ptr<WindowController> WindowController::create(WindowPickerServices services) {
    std::shared_ptr<WindowController> controller(new WindowController(std::move(services)));
    // Registered here rather than in the constructor, because a weak pointer to the controller
    // exists only once a shared one owns it. The callback locks that pointer on the main executor,
    // so a change reported after the controller is gone does nothing.
    if (controller->services_.observeWorkspaceChanges && controller->services_.mainExecutor) {
        std::weak_ptr<WindowController> weak = controller;
        ExecutorRef main = controller->services_.mainExecutor->ref();
        controller->workspaceObserver_ = controller->services_.observeWorkspaceChanges([weak, main] {
            main.post([weak] {
                if (auto self = weak.lock()) {
                    self->handleSpaceChange();
                }
            });
        });
    }
    return controller;
}

// Without views, a clock and a main executor no cursor object is made, and forceCursor then has no
// effect. The base cursor is chosen at the moment of the pop, so it follows the interceptor's
// current mode.
WindowController::WindowController(WindowPickerServices services) : services_(std::move(services)) {
    if (services_.views && services_.clock && services_.mainExecutor) {
        // The grab shows one cursor at a time: pushing one sets it, and popping sets the grab's own again.
        CursorStack stack{[this](const std::string& name) { showCursor(name); },
                          [this](const std::string& name) { showCursor(name); },
                          [this] {
                              showCursor(interceptionRegionMode_ ? kDrawingBaseCursor : kPickCursor);
                          }};
        cursor_ = services_.views->makeCursor(std::move(stack), *services_.clock, *services_.mainExecutor);
    }
}

WindowController::~WindowController() {
    // Timers post to the main executor, which may not outlive the controller.
    cancelTimer(activationTimer_);
    cancelTimer(replayTimer_);
    cancelTimer(countInTimer_);
    // An interception still held at this point means that no finish or cleanup ran before the
    // controller was released.
    if (interception_) {
        logger_.error("[WindowController] Deallocated with active event monitors – cleaning up");
    }
    tearDownClickInterceptor();
}

// MARK: - The pick

Task<CaptureSpec> WindowController::selectTarget(CaptureKind kind, bool hasCamera, bool hasMicrophone,
                                                 std::shared_ptr<AudioLevelsProvider> audioLevelsProvider) {
    // Held weakly: a picker that goes away ends its pick (the caller hears a cancellation).
    std::weak_ptr<WindowController> weak = weak_from_this();
    // Taken before the first suspension. A newer pick or a cleanup raises the counter while this
    // one waits, and the comparison after the wait then ends it as cancelled.
    const std::uint64_t pick = ++pickCounter_;
    if (currentOperation_) {
        // A newer pick replaces a pending one: its caller hears a cancellation rather than nothing, ever.
        finishSelection(true, false);
    }
    removeEscMonitors();
    installEscMonitors();
    services_.windowList->setCachedWindowList(std::nullopt);
    windowListRequested_ = false;
    // A display pick confirms whatever target the hover set: an earlier pick's must never be returned.
    currentTarget_.reset();

    Freshness freshness;
    // Display and area picks accept an environment read earlier, within these limits. A window
    // pick keeps the default freshness.
    if (kind != CaptureKind::window) {
        freshness.maxAge = kFreshEnvironmentMaxAge;
        freshness.allowStale = true;
    }
    std::optional<CaptureEnvironment> environment;
    try {
        environment = co_await services_.inventory->environment(freshness);
    } catch (...) {
        // The lifetime test has to come first: after the wait the controller may be gone, and
        // pickCounter_ is its member. If a newer pick has taken over, the key monitor belongs to
        // that one and is left in place.
        if (weak.lock() && pick == pickCounter_) {
            // A later Esc must not act on a pick that never showed.
            removeEscMonitors();
        }
        throw;
    }
    if (weak.expired() || pick != pickCounter_) {
        throw CancellationError("the pick was replaced before it showed");
    }
    // Captures the local environment by reference and the audio provider as a bare pointer. Both
    // hold because this coroutine's frame, with its locals and parameters, stays alive while it is
    // suspended on the continuation below.
    auto start = [this, &environment, kind, hasCamera, hasMicrophone, levels = audioLevelsProvider.get(),
                  pick](Continuation<CaptureSpec> continuation) {
        startSelectOperation(std::move(continuation), std::move(*environment), kind, hasCamera, hasMicrophone,
                             levels, pick);
    };
    co_return co_await withContinuation<CaptureSpec>(std::move(start),
                                                     "selectTarget(kind:hasCamera:hasMicrophone:)");
}

// Without a key monitor service, Esc reaches the pick just through the area drawing's own escape
// action, and Space does nothing.
void WindowController::installEscMonitors() {
    if (!services_.keyMonitor) {
        return;
    }
    std::weak_ptr<WindowController> weak = weak_from_this();
    escMonitor_ = services_.keyMonitor([weak](const KeyEvent& event) {
        if (auto self = weak.lock()) {
            self->handleKey(event);
        }
    });
}

// Space turns a running display or window pick into an area drawing, and Esc cancels. Key releases
// and events without a key code are ignored.
void WindowController::handleKey(const KeyEvent& event) {
    if (event.kind != KeyEvent::Kind::keyDown || !event.keyCode) {
        return;
    }
    if (*event.keyCode == kKeyCodeSpace) {
        switchToRegion();
    } else if (*event.keyCode == kKeyCodeEscape) {
        cancelFromEscape();
    }
}

void WindowController::cancelFromEscape() {
    // Both the key monitor and the drawing panel hear one Esc: the second finds nothing left to cancel.
    if (currentOperation_ || isCountingIn_) {
        finishSelection(true, false);
    }
}

void WindowController::removeEscMonitors() {
    escMonitor_.reset();
}

// A previous count-in is stopped first, so its ticks cannot count down in the new model. The
// operation must be stored before showSelection, which returns at once without one. The fresh view
// model is shared with the overlays and the highlight made later.
void WindowController::startSelectOperation(Continuation<CaptureSpec> continuation,
                                            CaptureEnvironment environment, CaptureKind kind, bool hasCamera,
                                            bool hasMicrophone, AudioLevelsProvider* audioLevelsProvider,
                                            std::uint64_t pick) {
    stopCountIn();
    NotificationCenter& notifications =
        services_.notifications ? *services_.notifications : NotificationCenter::defaultCenter();
    viewModel_ = std::make_shared<RecordingSelectViewModel>(services_.networkMonitor, notifications,
                                                            *services_.mainExecutor);
    viewModel_->hasCamera.set(hasCamera);
    viewModel_->hasMicrophone.set(hasMicrophone);
    // The provider tells only of changes: a microphone that has delivered since before the pick would read
    // as silent ("Check your Mic") for the whole pick. Announced before the overlays are made, so the flag
    // reaches the model ahead of their first drawing.
    if (audioLevelsProvider) {
        audioLevelsProvider->postAudioLevelsStateChanged();
    }
    currentOperation_ =
        std::make_unique<Operation>(Operation{std::move(continuation), std::move(environment), pick});
    currentKind_ = kind;
    registerDisplayObserver(pick);
    showSelection(kind);
}

void WindowController::showSelection(CaptureKind kind) {
    if (!currentOperation_) {
        return;
    }
    viewModel_->selectionMode.set(kind);
    if (kind == CaptureKind::region) {
        addSelectOverlays(kind);
        setUpClickInterceptor(true);
    } else {
        // Display and window picks start with the first screen as reference. An area pick leaves
        // the reference unset on purpose: the first move then counts as entering a screen, and
        // that is what builds the drawing.
        const std::vector<ScreenDescription> screens = services_.screens();
        if (!screens.empty()) {
            overlayScreenRef_ = screens.front();
        }
        addSelectOverlays(kind);
        setUpClickInterceptor(false);
        if (kind == CaptureKind::window) {
            fillWindowList();
        }
    }
    // Highlights what already lies under a resting pointer, without waiting for it to move.
    replayHover();
}

void WindowController::addSelectOverlays(CaptureKind kind) {
    for (const ScreenDescription& screen : services_.screens()) {
        std::unique_ptr<PickerWindow> overlay = services_.views->makeSelectOverlay(screen, kind, viewModel_);
        overlay->setLevel(kSelectOverlayLevel);
        // The overlays only show: pointer events reach the controller through the interception,
        // not through these windows.
        overlay->setIgnoresMouseEvents(true);
        overlay->setFrame(screen.frame);
        overlay->orderFront();
        selectOverlays_.push_back(std::move(overlay));
    }
}

// Ends a display or window pick on a click. A second click during the count-in is ignored, and so
// is an area pick, which ends through completeRegion instead.
void WindowController::confirmSelection() {
    if (!currentOperation_ || viewModel_->countingIn.get()) {
        return;
    }
    if ((currentKind_ == CaptureKind::display && !currentTarget_) ||
        (currentKind_ == CaptureKind::window && !overSelectedWindowID_) ||
        currentKind_ == CaptureKind::region) {
        return;
    }
    stopPointerTracking();
    // Must come before finishSelection, whose second argument reads the remaining time set here. A
    // count-in of 3 keeps the overlays up, and one of 0 closes them at once.
    startCountIn();
    finishSelection(false, viewModel_->timeRemaining.get() >= 1);
}

// The model's countingIn flag is set even for a count of 0, which blocks further confirmation and
// the switch to an area. With 3 seconds the click sounds at 3, 2 and 1, and the tick that reaches
// 0 is silent and arms no further timer.
void WindowController::startCountIn() {
    const int countIn = services_.countInSeconds ? services_.countInSeconds() : 0;
    viewModel_->timeRemaining.set(countIn);
    viewModel_->countingIn.set(true);
    if (countIn >= 1 && services_.playClickSound) {
        services_.playClickSound();
    }
    if (countIn >= 1 && services_.clock && services_.mainExecutor) {
        afterDelay(countInTimer_, std::chrono::seconds(1), [this] { countInTick(); });
    }
}

void WindowController::countInTick() {
    // The timer has fired, so its id is dropped before anything can try to cancel it. A tick
    // already posted can still arrive after the pick was cleaned up, hence the test for a missing
    // model.
    countInTimer_.reset();
    if (!viewModel_ || !viewModel_->countingIn.get() || viewModel_->timeRemaining.get() <= 0) {
        return;
    }
    const int remaining = viewModel_->timeRemaining.get() - 1;
    viewModel_->timeRemaining.set(remaining);
    if (remaining > 0) {
        if (services_.playClickSound) {
            services_.playClickSound();
        }
        afterDelay(countInTimer_, std::chrono::seconds(1), [this] { countInTick(); });
    }
}

// Stops the ticking and nothing more: the model keeps its countingIn flag and the remaining time.
void WindowController::stopCountIn() {
    cancelTimer(countInTimer_);
}

// The common end of a pick, confirmed or cancelled. Tracking state goes first, then the windows
// are kept or closed, and the caller is resumed near the end. It also runs on Esc during a
// count-in, when the caller already has its answer; it then posts the cancel notification, closes
// the windows and returns before the continuation part.
void WindowController::finishSelection(bool cancelled, bool keepOverlays) {
    removeDisplayObserver();
    services_.windowList->setCachedWindowList(std::nullopt);
    overSelectedWindowID_.reset();
    overlayScreenRef_.reset();
    selectedWindowId_.reset();
    currentWindowRect_.reset();
    regionPressed_ = false;
    drawing_.reset();
    stopPointerTracking();
    if (cancelled) {
        stopCountIn();
    }
    // Reads isCountingIn_ before the branch below clears it, so the notification goes out just for
    // a count-in that was really running.
    if (cancelled && isCountingIn_ && services_.notifications) {
        services_.notifications->post(kCancelCountInNotification);
    }
    if (keepOverlays) {
        isCountingIn_ = true;
        for (auto& overlay : selectOverlays_) {
            overlay->setIgnoresMouseEvents(true);
        }
        if (highlight_) {
            highlight_->setIgnoresMouseEvents(true);
        }
    } else {
        isCountingIn_ = false;
        closeHighlight();
        closeSelectOverlays();
    }
    if (!currentOperation_) {
        return;
    }
    // Moved out of the member before resuming. If the resumed caller starts another pick right
    // away, it finds no pending operation, and this continuation cannot be resumed twice.
    std::unique_ptr<Operation> operation = std::move(currentOperation_);
    // A confirmation without a target also ends as a cancellation, since there is nothing to
    // return.
    if (cancelled || !currentTarget_) {
        operation->continuation.resumeThrowing(CancellationError("the pick was cancelled"));
        return;
    }
    operation->continuation.resume(CaptureSpec(*currentTarget_, std::nullopt));
    // A window pick also brings the picked window's application forward, after a delay. Display
    // and area targets never pass the asWindow test.
    if (currentKind_ != CaptureKind::region && selectedWindowPID_) {
        if (const CaptureTarget::Window* window = currentTarget_->asWindow()) {
            scheduleActivation(*selectedWindowPID_, window->window->windowID);
        }
    }
}

void WindowController::scheduleActivation(pid_t pid, std::uint32_t windowID) {
    if (!services_.clock || !services_.mainExecutor || !services_.activateApplication) {
        return;
    }
    afterDelay(activationTimer_, kActivationDelay, [this, pid, windowID] {
        services_.activateApplication(pid, windowID);
        selectedWindowPID_.reset();
    });
}

// A slot holds at most one timer, and arming it again replaces the pending one. The count-in, the
// activation and the hover replay have slots of their own and do not disturb each other. The clock
// and main executor are used without a test here, so callers need both.
void WindowController::afterDelay(std::optional<Clock::TimerId>& timer, Clock::Duration delay,
                                  std::function<void()> action) {
    cancelTimer(timer);
    std::weak_ptr<WindowController> weak = weak_from_this();
    ExecutorRef main = services_.mainExecutor->ref();
    auto shared = std::make_shared<std::function<void()>>(std::move(action));
    timer = services_.clock->scheduleAfter(delay, [weak, main, shared] {
        main.post([weak, shared] {
            // `action` uses the controller: it runs only while the controller lives, which cancels the timer
            // when it goes.
            if (auto self = weak.lock()) {
                (*shared)();
            }
        });
    });
}

// Stops a timer that has not fired yet. An action already posted to the main executor still runs,
// so actions must check that their state is still there.
void WindowController::cancelTimer(std::optional<Clock::TimerId>& timer) {
    if (timer) {
        services_.clock->cancelTimer(*timer);
        timer.reset();
    }
}

// Takes down what a count-in left on the screen. With `keepOverlays` the overlays stay but Esc
// stops being heard; otherwise closeSelectOverlays removes both. The pending operation, if there
// is one, is not resolved here.
void WindowController::dismissSelection(bool keepOverlays) {
    stopCountIn();
    isCountingIn_ = false;
    closeHighlight();
    if (keepOverlays) {
        removeEscMonitors();
    } else {
        closeSelectOverlays();
    }
}

// Removes the key monitor as well, so a caller that closes the overlays need not do so itself.
void WindowController::closeSelectOverlays() {
    removeEscMonitors();
    for (auto& overlay : selectOverlays_) {
        overlay->close();
    }
    selectOverlays_.clear();
}

void WindowController::closeHighlight() {
    if (highlight_) {
        highlight_->close();
        highlight_.reset();
    }
}

void WindowController::cleanup() {
    ++pickCounter_; // an enumeration still under way ends as cancelled
    // Never leave the pointer held or a caller waiting: a pick still running ends here, cancelled.
    stopPointerTracking();
    closeHighlight();
    if (currentOperation_) {
        // Taken out first, as in finishSelection, so the continuation is resumed once even if the
        // caller reacts at once.
        std::unique_ptr<Operation> operation = std::move(currentOperation_);
        operation->continuation.resumeThrowing(CancellationError("the picker was cleaned up"));
    }
    closeSelectOverlays();
    removeDisplayObserver();
    removeEscMonitors();
    stopCountIn();
    viewModel_.reset();
    isCountingIn_ = false;
    overSelectedWindowID_.reset();
    overlayScreenRef_.reset();
    selectedWindowId_.reset();
    selectedWindowPID_.reset();
    currentTarget_.reset();
    currentKind_.reset();
    currentWindowRect_.reset();
    regionPressed_ = false;
    drawing_.reset();
}

// Changes a running pick in place: the operation and overlays stay, while the highlight goes and
// the interceptor is set up again in area mode. Clearing overlayScreenRef_ matters, because the
// replayed hover would otherwise take the screen as already entered and build no drawing.
void WindowController::switchToRegion() {
    if (!currentOperation_ || viewModel_->countingIn.get() || currentKind_ == CaptureKind::region) {
        return;
    }
    stopPointerTracking();
    closeHighlight();
    overSelectedWindowID_.reset();
    overlayScreenRef_.reset();
    currentKind_ = CaptureKind::region;
    viewModel_->selectionMode.set(CaptureKind::region);
    setUpClickInterceptor(true);
    replayHover();
}

// `rect` is relative to the screen's corner and serves as the crop of its display. It comes from
// the drawing, which finishSelection destroys, so its uses all come before that call.
void WindowController::completeRegion(const Rect& rect, const ScreenDescription& screen) {
    if (!currentOperation_) {
        return;
    }
    // A default rectangle means that nothing was drawn, and it cancels the pick.
    if (rect == Rect()) {
        finishSelection(true, false);
        return;
    }
    const auto& displays = currentOperation_->environment.displays;
    auto display = std::find_if(displays.begin(), displays.end(),
                                [&](const Display& d) { return screen.displayID == d.displayID; });
    if (display == displays.end()) {
        return; // not a display this pick can record: the user may draw again or cancel
    }
    currentTarget_ = CaptureTarget::display(shareable(*display), rect);
    viewModel_->customArea.set(rect);
    // Sets the count before the pick is finished. Unlike confirmSelection, the overlays are kept
    // whatever the count is, then raised or lowered to the area take's level.
    startCountIn();
    finishSelection(false, true);
    for (auto& overlay : selectOverlays_) {
        overlay->setLevel(kAreaTakeOverlayLevel);
        overlay->setIgnoresMouseEvents(true);
    }
    const int countIn = services_.countInSeconds ? services_.countInSeconds() : 0;
    // With no count-in the overlays stay for the take, but the highlight and the Esc monitor go
    // now, since no count is left to cancel.
    if (countIn == 0) {
        isCountingIn_ = false;
        closeHighlight();
        removeEscMonitors();
    }
}

// Registration is asynchronous, so the pick may be over before the id arrives. In that case the
// observer is removed again on the spot, because removeDisplayObserver had no id to work with when
// the pick ended.
void WindowController::registerDisplayObserver(std::uint64_t pick) {
    if (!services_.displayManager || !services_.mainExecutor) {
        return;
    }
    std::weak_ptr<WindowController> weak = weak_from_this();
    std::shared_ptr<DisplayManager> manager = services_.displayManager;
    detach(*services_.mainExecutor, [weak, manager, pick]() -> Task<void> {
        // A change of displays repeats the hover at the resting pointer. The weak pointer and the
        // two tests make a late call do nothing.
        DisplayManager::Observer observer = [weak](const std::vector<Display>&) {
            auto self = weak.lock();
            if (self && self->currentKind_ && self->currentOperation_) {
                self->replayHover();
            }
        };
        const DisplayManager::ObserverId id = co_await manager->addObserver(std::move(observer));
        auto self = weak.lock();
        if (!self || self->pickCounter_ != pick || !self->currentOperation_) {
            co_await manager->removeObserver(id); // the pick ended while registering
            co_return;
        }
        self->displayObserverId_ = id;
    });
}

void WindowController::removeDisplayObserver() {
    if (!displayObserverId_) {
        return;
    }
    const DisplayManager::ObserverId id = *displayObserverId_;
    // Cleared before the asynchronous removal starts, so a second call finds nothing to remove.
    displayObserverId_.reset();
    std::shared_ptr<DisplayManager> manager = services_.displayManager;
    detach(*services_.mainExecutor, [manager, id]() -> Task<void> { co_await manager->removeObserver(id); });
}

// MARK: - Hover and click interception

void WindowController::replayHover() {
    // Feeds the present pointer position through as a mouse move. This keeps the highlight right
    // after changes that come without motion: new overlays, an arriving window list, changed
    // displays or another workspace.
    if (!services_.clickInterception.pointerLocation) {
        return;
    }
    const std::optional<Point> location = services_.clickInterception.pointerLocation();
    if (!location || !currentKind_) {
        return;
    }
    const PickPointerEvent moved{PickPointerEvent::Type::mouseMoved, *location};
    if (*currentKind_ == CaptureKind::region) {
        handleRegionPointer(moved);
    } else {
        handlePointerEvent(moved, *currentKind_);
    }
}

// A display highlight stays valid on another workspace, so the overlays are just brought forward,
// and an area drawing is left alone. In the other cases the window under the pointer may have
// changed, so the outline is hidden and the windows are read again.
void WindowController::handleSpaceChange() {
    if (highlight_) {
        if (currentTarget_ && currentTarget_->isDisplay() && currentKind_ != CaptureKind::region) {
            for (auto& overlay : selectOverlays_) {
                overlay->orderFront();
            }
            return;
        }
        if (currentKind_ == CaptureKind::region) {
            return; // the drawing stays where it is
        }
        highlight_->setVisible(false); // the window it outlined is on the other workspace now
    }
    std::weak_ptr<WindowController> weak = weak_from_this();
    detach(*services_.mainExecutor, [weak]() -> Task<void> {
        std::shared_ptr<const CaptureInventory> inventory;
        std::uint64_t pick = 0;
        if (auto self = weak.lock()) {
            // Both ids are cleared because the hover returns early when it meets the same window
            // again. Without this the hidden highlight would not come back for that window.
            self->overSelectedWindowID_.reset();
            self->selectedWindowId_.reset();
            self->services_.windowList->setCachedWindowList(std::nullopt);
            self->windowListRequested_ = false;
            inventory = self->services_.inventory;
            pick = self->currentOperation_ ? self->currentOperation_->pick : 0;
        } else {
            co_return;
        }
        std::optional<CaptureEnvironment> fresh;
        // Here 0 stands for no pending operation, in which case no environment is read.
        if (pick != 0) {
            const Freshness anew;
            try {
                fresh = co_await inventory->environment(anew);
            } catch (const std::exception&) {
                // The previous environment stays.
            }
        }
        auto self = weak.lock();
        if (!self) {
            co_return;
        }
        // The pick may have ended or been replaced during the read, so the result is stored just
        // for the operation that asked for it.
        if (fresh && self->currentOperation_ && self->currentOperation_->pick == pick) {
            self->currentOperation_->environment = std::move(*fresh);
        }
        if (self->currentKind_) {
            self->replayHover();
            WindowController* controller = self.get();
            // The hover runs now and once more after the delay, to catch what has changed since.
            // The bare pointer holds because afterDelay runs its action only while the controller
            // lives.
            self->afterDelay(self->replayTimer_, kSpaceChangeReplayDelay,
                             [controller] { controller->replayHover(); });
        }
        for (auto& overlay : self->selectOverlays_) {
            overlay->orderFront();
        }
    });
}

// The mode stored with the interceptor decides the route, so its events go to the drawing as soon
// as area mode is set up.
void WindowController::interceptedEvent(const PickPointerEvent& event) {
    if (interceptionRegionMode_) {
        handleRegionPointer(event);
    } else if (currentKind_) {
        handlePointerEvent(event, *currentKind_);
    }
}

// Releases the previous interception before asking for a new one, and sets the mode first because
// the base cursor depends on it. The handler is passed by name to both attempts, since the monitor
// needs it again when the grab fails.
void WindowController::setUpClickInterceptor(bool regionMode) {
    tearDownClickInterceptor();
    interceptionRegionMode_ = regionMode;
    std::weak_ptr<WindowController> weak = weak_from_this();
    ClickInterceptionBackend::Handler handler = [weak](const PickPointerEvent& event) {
        if (auto self = weak.lock()) {
            self->interceptedEvent(event);
        }
    };
    try {
        interception_ = services_.clickInterception.intercept(handler);
        return;
    } catch (const std::exception&) {
        logger_.error(
            "[WindowController] CGEvent tap creation failed – falling back to global monitor (clicks "
            "may leak through)");
    }
    logger_.warning("[WindowController] Operating in fallback mode – clicks may leak through, coordinate "
                    "accuracy may be reduced");
    try {
        interception_ = services_.clickInterception.monitor(handler);
    } catch (const std::exception&) {
        // Neither: the pick still answers Esc, and the area or window cannot be clicked.
    }
}

void WindowController::tearDownClickInterceptor() {
    // The forced cursor ends with the grab that shows it.
    if (cursor_) {
        cursor_->stop();
    }
    interception_.reset();
}

void WindowController::forceCursor(const std::optional<std::string>& name) {
    if (!cursor_) {
        return;
    }
    if (name) {
        cursor_->forceCursor(*name);
    } else {
        cursor_->stop();
    }
}

// Does nothing without an interception, as the cursor belongs to the grab.
void WindowController::showCursor(const std::string& name) {
    if (interception_) {
        interception_->setCursor(name);
    }
}

void WindowController::stopPointerTracking() {
    tearDownClickInterceptor();
}

// A press confirms just when the hover has a target for the current kind, and moves update that
// target. Drags and releases have no meaning in a display or window pick.
void WindowController::handlePointerEvent(const PickPointerEvent& event, CaptureKind kind) {
    if (selectOverlays_.empty() || !currentOperation_) {
        return;
    }
    switch (event.type) {
    case PickPointerEvent::Type::leftMouseDown:
        if ((kind == CaptureKind::display && currentTarget_) ||
            (kind == CaptureKind::window && overSelectedWindowID_)) {
            confirmSelection();
        }
        break;
    case PickPointerEvent::Type::mouseMoved:
        if (kind == CaptureKind::display) {
            displayHover(event.location);
        } else if (kind == CaptureKind::window) {
            windowHover(event.location);
        }
        break;
    default:
        break;
    }
}

// Away from known screens, or on one that the pick's environment does not list, this changes
// nothing, so the last highlighted display remains the target.
void WindowController::displayHover(Point location) {
    const std::optional<ScreenDescription> screen = screenAt(services_.screens(), location);
    if (!screen) {
        return;
    }
    const auto& displays = currentOperation_->environment.displays;
    auto display = std::find_if(displays.begin(), displays.end(),
                                [&](const Display& d) { return screen->displayID == d.displayID; });
    if (display == displays.end()) {
        return;
    }
    viewModel_->isRetina.set(screen->backingScaleFactor > 1.0);
    updateDisplayHighlight(screen->frame, *display, *screen);
    if (!viewModel_->countingIn.get()) {
        forceCursor(kTapToRecordCursor);
    }
}

// The flag stops repeated moves from starting a read while one is under way. It is cleared when a
// new pick starts and after a workspace change, and both also drop the cached list.
void WindowController::fillWindowList() {
    if (windowListRequested_ || !services_.mainExecutor) {
        return;
    }
    windowListRequested_ = true;
    std::weak_ptr<WindowController> weak = weak_from_this();
    std::shared_ptr<const CaptureInventory> inventory = services_.inventory;
    const std::uint64_t pick = pickCounter_;
    detach(*services_.mainExecutor, [weak, inventory, pick]() -> Task<void> {
        const Freshness anew;
        std::vector<Window> windows = co_await inventory->shareableWindows(anew);
        auto self = weak.lock();
        // The result is dropped if the pick has ended or been replaced, or if another read has
        // already filled the list.
        if (!self || self->pickCounter_ != pick || !self->currentOperation_ ||
            self->services_.windowList->cachedWindowList()) {
            co_return;
        }
        self->services_.windowList->setCachedWindowList(std::move(windows));
        self->replayHover();
    });
}

void WindowController::windowHover(Point location) {
    const std::vector<ScreenDescription> screens = services_.screens();
    const std::optional<ScreenDescription> screen = screenAt(screens, location);
    if (!screen) {
        return;
    }
    viewModel_->isRetina.set(screen->backingScaleFactor > 1.0);
    const auto& cached = services_.windowList->cachedWindowList();
    if (!cached) {
        fillWindowList(); // read once per pick, off the main thread; the hover runs again when it arrives
    }
    // Stands in for the list until the first read arrives, so the hit-test always gets a list to
    // look at.
    static const std::vector<Window> kNoWindows;
    const std::optional<Window> hovered =
        hoveredWindow(currentOperation_->environment.windows, cached ? *cached : kNoWindows, location);
    if (!hovered) {
        // Clearing the hovered id is what keeps a click on empty space from confirming the window
        // last highlighted. The selected id is cleared too, so returning to that window moves the
        // parked highlight back onto it.
        forceCursor(std::nullopt);
        viewModel_->hasSelectedApp.set(false);
        overSelectedWindowID_.reset();
        if (highlight_) {
            selectedWindowId_.reset();
            highlight_->setFrame(kParkedHighlightFrame);
        }
        return;
    }
    if (!viewModel_->countingIn.get()) {
        forceCursor(kTapToRecordCursor);
    }
    // Staying on the same window ends here, which spares a full-screen query for every move.
    if (overSelectedWindowID_ == hovered->windowID) {
        return;
    }
    const std::optional<bool> fullScreen =
        services_.isWindowFullScreen ? services_.isWindowFullScreen(hovered->windowID) : std::nullopt;
    overSelectedWindowID_ = hovered->windowID;
    // `rect` is what the highlight outlines and `crop` is what gets recorded. For an ordinary
    // window both start as its frame. For a full-screen one the outline covers the whole screen,
    // and the crop is worked out from the screen's visible part and from whether it is the first
    // in the list. An unknown full-screen state counts as not full screen.
    Rect rect = hovered->frame;
    Rect crop = hovered->frame;
    const bool isFullScreen = fullScreen.value_or(false);
    if (isFullScreen) {
        rect = screen->frame;
        const Rect visible = services_.visibleFrame ? services_.visibleFrame(*screen) : screen->frame;
        crop = fullScreenCrop(*screen, visible, screens.front().displayID == screen->displayID);
    }
    // The display is looked up by pointer position, and it is passed on just for a full-screen
    // window.
    const Display* underPointer = nullptr;
    for (const Display& display : currentOperation_->environment.displays) {
        if (rectContainsPoint(display.frame, location)) {
            underPointer = &display;
            break;
        }
    }
    updateWindowHighlight(rect, crop, isFullScreen ? underPointer : nullptr, *hovered, isFullScreen, *screen);
}

void WindowController::updateDisplayHighlight(const Rect& rect, const Display& display,
                                              const ScreenDescription& screen) {
    if (!currentOperation_) {
        return;
    }
    if (!highlight_) {
        highlight_ = services_.views->makeHighlight(CaptureKind::display, viewModel_);
    }
    RecordingSelectViewModel& model = *viewModel_;
    // An unchanged frame means that this display is already highlighted and already the target, so
    // moves within it cost nothing more.
    if (currentWindowRect_ == rect) {
        return;
    }
    // Set to false here and back to true once size, name and id are in place, so the flag does not
    // stand at true while the model still describes the previous display.
    model.hasSelectedDisplay.set(false);
    currentWindowRect_ = rect;
    highlight_->setFrame(rect);
    model.displaySize.set(rect.size);
    model.isApp.set(false);
    model.appIcon.set(nullptr);
    model.windowImage.set(nullptr);
    model.displayName.set(screen.localizedName);
    model.displayId.set(displayIdText(screen));
    model.hasSelectedDisplay.set(true);
    highlight_->setLabel(screen.localizedName);
    currentTarget_ = CaptureTarget::display(shareable(display));
    highlight_->orderFront();
}

void WindowController::updateWindowHighlight(const Rect& rect, const Rect& crop,
                                             const Display* fullScreenDisplay, const Window& window,
                                             bool fullScreen, const ScreenDescription& screen) {
    if (!currentOperation_) {
        return;
    }
    if (!highlight_) {
        highlight_ = services_.views->makeHighlight(CaptureKind::window, viewModel_);
    }
    RecordingSelectViewModel& model = *viewModel_;
    // The same window again needs no update. Code that wants a redraw has to clear
    // selectedWindowId_ first.
    if (selectedWindowId_ == window.windowID) {
        return;
    }
    selectedWindowId_ = window.windowID;
    highlight_->setFrame(rect);
    const std::string name =
        window.owningApplication ? window.owningApplication->applicationName : std::string("Unknown");
    model.displaySize.set(rect.size);
    model.isApp.set(true);
    model.displayName.set(name);
    model.displayId.set(displayIdText(screen));
    // Stays null when the window has no known application or no icon is found, which also removes
    // the previous window's icon from the model.
    SharedImage icon;
    if (window.owningApplication && services_.icons) {
        if (auto found = services_.icons->icon(window.owningApplication->bundleIdentifier)) {
            icon = std::make_shared<const QImage>(std::move(*found));
        }
    }
    model.appIcon.set(std::move(icon));
    model.hasSelectedApp.set(true);
    highlight_->setLabel(name);
    // A full-screen window is targeted with its crop and, if one was found, its display. Other
    // windows are targeted alone, and `crop` is not used.
    if (fullScreen) {
        currentTarget_ = CaptureTarget::window(shareable(window), crop,
                                               fullScreenDisplay ? shareable(*fullScreenDisplay) : nullptr);
    } else {
        currentTarget_ = CaptureTarget::window(shareable(window));
    }
    if (window.owningApplication) {
        selectedWindowPID_ = window.owningApplication->processID;
    } else {
        // Cleared so that finishing the pick does not bring the previous window's application
        // forward.
        selectedWindowPID_.reset();
    }
    services_.windowList->moveToFront(window.windowID);
    highlight_->orderFront();
}

// Event positions are global while the drawing works from its screen's corner, so the origin is
// subtracted before the drawing sees a point: (2000, 300) on a screen at (1920, 0) becomes (80,
// 300). The current screen is held in overlayScreenRef_ and changes just on a move without a
// pressed button.
void WindowController::handleRegionPointer(const PickPointerEvent& event) {
    switch (event.type) {
    case PickPointerEvent::Type::mouseMoved: {
        if (regionPressed_) {
            return; // the button went up outside our sight; the next press starts afresh
        }
        const std::optional<ScreenDescription> screen = screenAt(services_.screens(), event.location);
        if (!screen) {
            return;
        }
        // On the screen already entered, a move changes no more than the cursor: the drawing and
        // the highlight exist.
        if (overlayScreenRef_ && sameScreen(*overlayScreenRef_, *screen)) {
            if (drawing_) {
                forceCursor(drawingCursorName(drawing_->cursorAt(
                    {event.location.x - screen->frame.origin.x, event.location.y - screen->frame.origin.y})));
            }
            return;
        }
        overlayScreenRef_ = screen;
        if (currentOperation_) {
            viewModel_->isRetina.set(screen->backingScaleFactor > 1.0);
        }
        closeHighlight();
        if (!currentOperation_) {
            return;
        }
        // The drawing follows the pointer from screen to screen while no button is held: an area lies on one
        // screen. It covers the screen and draws the area from the model; an area drawn on the screen left is
        // lost.
        const std::string displayId = displayIdText(*screen);
        viewModel_->customArea.set(std::nullopt);
        // Only this screen's own stored area is offered: one drawn on another screen cannot be used here.
        viewModel_->previousArea.set(
            services_.savedArea && !displayId.empty() ? services_.savedArea(displayId) : std::nullopt);
        viewModel_->displayId.set(displayId);
        drawing_.emplace(screen->frame.size);
        // The callback holds the model without owning it, so the drawing must not be used beyond
        // it. finishSelection drops the drawing at the end of a pick, before a new pick replaces
        // the model.
        RecordingSelectViewModel* model = viewModel_.get();
        drawing_->onChange = [model](const Rect& area) {
            model->customArea.set(area);
        };
        // A press on the screen just left must not pair with one here as a double-click.
        lastRegionPress_.reset();
        highlight_ = services_.views->makeHighlight(CaptureKind::region, viewModel_);
        highlight_->setLabel(screen->localizedName);
        highlight_->setFrame(screen->frame);
        std::weak_ptr<WindowController> weak = weak_from_this();
        highlight_->setEscapeAction([weak] {
            if (auto self = weak.lock()) {
                self->cancelFromEscape();
            }
        });
        // The drawing takes the keys, so Esc reaches it also where the key monitor hears nothing.
        highlight_->makeKeyAndOrderFront();
        forceCursor(drawingCursorName(drawing_->cursorAt(
            {event.location.x - screen->frame.origin.x, event.location.y - screen->frame.origin.y})));
        break;
    }
    // The order of the tests matters: the previous-area button, then the record button, then a
    // double-click, and last an ordinary press that starts a gesture. A press on either button
    // therefore never begins a new rectangle. The button lookup on the highlight takes the global
    // position, unlike the drawing.
    case PickPointerEvent::Type::leftMouseDown: {
        if (!overlayScreenRef_ || !highlight_ || !currentOperation_ || !drawing_) {
            return;
        }
        const ScreenDescription screen = *overlayScreenRef_;
        const Point local{event.location.x - screen.frame.origin.x, event.location.y - screen.frame.origin.y};
        if (highlight_->actionAt(event.location) == std::optional<std::string>("usePreviousArea")) {
            // An explicit request: the stored area is shown and can be moved, resized or recorded.
            if (const std::optional<Rect> previous = viewModel_->previousArea.get()) {
                drawing_->setRectangle(*previous);
            }
            return;
        }
        if (drawing_->yieldsToButton(local)) {
            completeRegion(drawing_->rectangle(), screen); // the "Record Area" button
            return;
        }
        const Clock::ContinuousTime now =
            services_.clock ? services_.clock->continuousNow() : Clock::ContinuousTime{};
        // Two presses pair up within the interval and 4 points on both axes: (100, 100) then (104,
        // 97) counts, (105, 100) does not. Without a clock there are no double-clicks.
        const bool doubleClick = services_.clock && lastRegionPress_ &&
                                 now - lastRegionPress_->first <= kDoubleClickInterval &&
                                 std::abs(lastRegionPress_->second.x - local.x) <= 4 &&
                                 std::abs(lastRegionPress_->second.y - local.y) <= 4;
        lastRegionPress_ = std::make_pair(now, local);
        if (doubleClick) {
            // Forgotten so that a third quick press starts afresh. The return below leaves
            // regionPressed_ unset, so the release that follows is ignored.
            lastRegionPress_.reset();
            snapToWindow(local, screen);
            return;
        }
        drawing_->mouseDown(local);
        regionPressed_ = true;
        if (!services_.windowList->cachedWindowList()) {
            fillWindowList(); // ready for a double-click
        }
        break;
    }
    case PickPointerEvent::Type::leftMouseDragged:
        if (regionPressed_ && drawing_ && overlayScreenRef_) {
            drawing_->mouseDragged({event.location.x - overlayScreenRef_->frame.origin.x,
                                    event.location.y - overlayScreenRef_->frame.origin.y});
        }
        break;
    case PickPointerEvent::Type::leftMouseUp: {
        if (!regionPressed_ || !drawing_ || !overlayScreenRef_) {
            return;
        }
        regionPressed_ = false;
        const ScreenDescription screen = *overlayScreenRef_;
        // The release position is applied as a last drag, so the area ends where the button went
        // up even if no drag event came from there.
        drawing_->mouseDragged(
            {event.location.x - screen.frame.origin.x, event.location.y - screen.frame.origin.y});
        // An area too small is cleared; a kept one is stored as this screen's last area.
        if (const std::optional<Rect> kept = drawing_->mouseUp();
            kept && services_.saveArea && screen.displayID) {
            services_.saveArea(displayIdText(screen), *kept);
        }
        break;
    }
    }
}

// Offers the on-screen windows from the cached list to the drawing as snap candidates, in list
// order. While the list is still being read, a double-click does nothing. This process's own id is
// passed along next to the owners' ids.
void WindowController::snapToWindow(Point local, const ScreenDescription& screen) {
    const auto& cached = services_.windowList->cachedWindowList();
    if (!cached || !drawing_) {
        return;
    }
    std::vector<SnapWindow> windows;
    for (const Window& window : *cached) {
        if (!window.isOnScreen) {
            continue;
        }
        // Normal windows get layer 0 and others 1, so the drawing sees just that distinction. The
        // owner stays empty when the application is unknown.
        SnapWindow entry{window.frame, window.windowLayer == kNormalWindowLayer ? 0 : 1, std::nullopt};
        if (window.owningApplication) {
            entry.ownerPid = window.owningApplication->processID;
        }
        windows.push_back(entry);
    }
    // A snapped area is the display's last area like a drawn one: the double-click's release, which ends no
    // gesture of the drawing, does not store it.
    if (drawing_->snapToWindow(local, windows, screen.frame.origin, getpid()) && services_.saveArea &&
        screen.displayID) {
        services_.saveArea(displayIdText(screen), drawing_->rectangle());
    }
}

} // namespace qv
