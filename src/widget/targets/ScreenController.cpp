/*
 * Turns a recorded capture target into a stream configuration and a content filter, runs the
 * engine's stream from them, and reports the stream's death to whoever started it. Preparing
 * stores the target; starting builds the configuration, spawns the capture task, and waits on a
 * one-shot signal that the task fires; stopping cancels that task and has the engine stopped by a
 * separate teardown task. Work on the controller's fields runs on its strand, while window and
 * screen facts are collected in short visits to the main executor and carried back as plain
 * values. A start waits for an unfinished teardown, so two takes do not overlap in the engine.
 */
#include "widget/targets/ScreenController.h"

#include <map>

#include "core/foundation/DeviceCapabilities.h"
#include "platform/async/Combinators.h"
#include "platform/async/Continuation.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "platform/base/Error.h"
#include "platform/capture/ScreenCapture.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/targets/OneShotAsyncSignal.h"
#include "widget/targets/WindowRenderWarmUp.h"

namespace qv {

namespace {

// The pause between two presence checks, counted from the end of one check. Since two misses in a
// row are needed, a vanished window is noticed at least 250 ms after the first miss, plus the time
// the second check takes.
constexpr Clock::Duration kWindowPresencePollInterval = std::chrono::milliseconds(250);

// What a configuration build reads of the window layer, gathered in one visit to the main executor.
struct WindowLayerFacts {
    std::vector<ScreenDescription> screens;
    // Both maps are keyed by display ID and filled together, so an ID found in one is in the
    // other.
    std::map<std::uint32_t, bool> displayP3;
    std::map<std::uint32_t, Rect> displayBounds;
};

// The layer is taken by value so that the coroutine holds it across the hop to the main executor.
// Reading everything in one visit also keeps the screens, gamut flags and bounds consistent with
// each other.
Task<WindowLayerFacts> readWindowLayerFacts(std::shared_ptr<CaptureWindowLayer> layer,
                                            std::optional<std::uint32_t> targetDisplay) {
    co_await onMain();
    WindowLayerFacts facts;
    facts.screens = layer->screens();
    std::vector<std::uint32_t> ids;
    for (const ScreenDescription& screen : facts.screens) {
        if (screen.displayID) {
            ids.push_back(*screen.displayID);
        }
    }
    // The target's display is asked for even when the screen list lacks it, or lists it without an
    // ID. If it is already listed, the second query just overwrites the same map entry.
    if (targetDisplay) {
        ids.push_back(*targetDisplay);
    }
    for (std::uint32_t id : ids) {
        facts.displayP3[id] = layer->isDisplayP3(id);
        facts.displayBounds[id] = layer->displayBounds(id);
    }
    co_return facts;
}

// What a filter build reads of the window layer. With no screens the main frame stays a default
// rectangle, and otherwise the first screen listed counts as the main one.
struct FilterWindowFacts {
    std::optional<std::uint32_t> burnedCameraWindowNumber;
    Rect mainScreenFrame;
    std::vector<OwnWindowDescription> ownWindows;
};

Task<FilterWindowFacts> readFilterWindowFacts(std::shared_ptr<CaptureWindowLayer> layer) {
    co_await onMain();
    FilterWindowFacts facts;
    facts.burnedCameraWindowNumber = layer->burnedCameraWindowNumber();
    std::vector<ScreenDescription> screens = layer->screens();
    if (!screens.empty()) {
        facts.mainScreenFrame = screens.front().frame;
    }
    facts.ownWindows = layer->ownWindows();
    co_return facts;
}

Task<bool> hasVisibleOverlayWindow(std::shared_ptr<CaptureWindowLayer> layer) {
    co_await onMain();
    std::vector<OwnWindowDescription> windows = layer->ownWindows();
    co_return hasVisibleAnnotationOverlayWindow(windows) || hasVisibleTeleprompterWindow(windows);
}

// One image of what `filter` shows, discarded: it makes a window draw its contents.
Task<void> takeScreenshot(ScreenCapture* screenCapture, ContentFilter filter,
                          StreamConfiguration configuration) {
    // Bridges the callback interface to a coroutine: the awaiting task sleeps until the completion
    // handler resumes it, and an error passed to the handler is thrown from the co_await below.
    // The image itself is ignored, because only the act of capturing matters.
    auto capture = [screenCapture, filter = std::move(filter),
                    configuration = std::move(configuration)](Continuation<void> continuation) {
        screenCapture->captureImage(filter, configuration,
                                    [continuation](std::optional<SampleBuffer>, std::optional<Error> error) {
                                        if (error) {
                                            continuation.resumeThrowing(std::move(*error));
                                        } else {
                                            continuation.resume();
                                        }
                                    });
    };
    co_await withContinuation<void>(std::move(capture), "windowRenderWarmUp");
}

Task<void> publishScreenSize(std::shared_ptr<ScreenRecordingState> state, Size size) {
    co_await onMain();
    state->setScreenSize(size);
}

// The display a target is tied to: its own for a display target, the attached one for a window
// captured through a display. A window without a display gives nothing, and the configuration
// build then looks up the listed screens only.
std::optional<std::uint32_t> targetDisplayId(const CaptureTarget& target) {
    if (const CaptureTarget::Display* display = target.asDisplay()) {
        return display->display->displayID;
    }
    if (const CaptureTarget::Window* window = target.asWindow(); window->display) {
        return window->display->displayID;
    }
    return std::nullopt;
}

// Domain, code and description of a stream's ending error, as the logs write them.
struct ErrorParts {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

// Rethrowing is the way to recover the type behind an exception_ptr. Exceptions other than the
// platform's Error carry no domain or code, so they are logged as "Error" with code 0.
ErrorParts errorParts(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return {e.domain(), e.code(), e.description()};
    } catch (const std::exception& e) {
        return {"Error", 0, e.what()};
    } catch (...) {
        return {"Error", 0, "unknown error"};
    }
}

} // namespace

// Everything one start shares with its capture task. The pointer also serves as the start's
// identity: currentStart_ is compared with it to tell whether a failing stream still belongs to
// the current take.
struct ScreenController::StartContext {
    CaptureTarget target;
    StreamConfiguration configuration;
    std::shared_ptr<OneShotAsyncSignal> startSignal = OneShotAsyncSignal::make();
    StreamTerminated onStreamTerminated;
};

// Uses new because the constructor is private and out of make_shared's reach. Shared ownership is
// required, since the operations call shared_from_this().
std::shared_ptr<ScreenController>
ScreenController::create(std::shared_ptr<ScreenRecordingState> recordingState,
                         std::shared_ptr<CaptureEngine> captureEngine, Services services) {
    return std::shared_ptr<ScreenController>(
        new ScreenController(std::move(recordingState), std::move(captureEngine), std::move(services)));
}

ScreenController::ScreenController(std::shared_ptr<ScreenRecordingState> recordingState,
                                   std::shared_ptr<CaptureEngine> captureEngine, Services services)
    : recordingState_(std::move(recordingState)), captureEngine_(std::move(captureEngine)),
      services_(std::move(services)), strand_(*services_.executor, "ScreenController") {}

// A capture task that has locked the controller keeps it alive, so this cancel can only meet a
// task that has not locked it yet or has already let go.
ScreenController::~ScreenController() {
    captureTask_.cancel();
}

// Each reader locks on its own and returns a copy. Two calls in a row can therefore straddle a
// write and describe different moments.
bool ScreenController::isRunning() const {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

std::optional<CaptureTarget> ScreenController::captureTarget() const {
    std::lock_guard lock(mutex_);
    return captureTarget_;
}

bool ScreenController::burnAnchoredWindowCapture() const {
    std::lock_guard lock(mutex_);
    return burnAnchoredWindowCapture_;
}

int ScreenController::scaleFactor() const {
    std::lock_guard lock(mutex_);
    return facts_.scaleFactor;
}

std::optional<std::uint32_t> ScreenController::keyDisplayId() const {
    std::lock_guard lock(mutex_);
    return facts_.keyDisplayId;
}

bool ScreenController::supportsP3() const {
    std::lock_guard lock(mutex_);
    return facts_.supportsP3;
}

std::optional<std::string> ScreenController::displayName() const {
    std::lock_guard lock(mutex_);
    return facts_.displayName;
}

std::optional<DisplaySpec> ScreenController::displaySpec() const {
    std::lock_guard lock(mutex_);
    return facts_.displaySpec;
}

std::optional<WindowSpec> ScreenController::windowSpec() const {
    std::lock_guard lock(mutex_);
    return facts_.windowSpec;
}

std::optional<AreaSpec> ScreenController::areaSpec() const {
    std::lock_guard lock(mutex_);
    return facts_.areaSpec;
}

void ScreenController::setRunning(bool running) {
    onStrand_.check();
    std::lock_guard lock(mutex_);
    isRunning_ = running;
}

// The layer is copied out before the hop, so nothing after it touches the controller, which this
// task does not hold. With no screens, or a first screen without an ID, the answer is false.
Task<bool> ScreenController::isMainDisplayP3() const {
    std::shared_ptr<CaptureWindowLayer> layer = services_.windowLayer;
    co_await onMain();
    std::vector<ScreenDescription> screens = layer->screens();
    co_return !screens.empty() && screens.front().displayID && layer->isDisplayP3(*screens.front().displayID);
}

// The public builders hold the controller and hop to the strand before delegating. The private
// buildConfiguration and buildFilter do neither, so their callers must already have done both.
Task<StreamConfiguration> ScreenController::makeStreamConfiguration(CaptureTarget target) {
    auto self = shared_from_this();
    co_await hop(strand_);
    co_return co_await buildConfiguration(std::move(target));
}

Task<ContentFilter> ScreenController::makeContentFilter(CaptureTarget target,
                                                        std::optional<Clock::ContinuousTime> notBefore) {
    auto self = shared_from_this();
    co_await hop(strand_);
    co_return co_await buildFilter(std::move(target), notBefore);
}

Task<StreamConfiguration> ScreenController::buildConfiguration(CaptureTarget target) {
    WindowLayerFacts layer = co_await readWindowLayerFacts(services_.windowLayer, targetDisplayId(target));
    StreamConfigurationContext context;
    context.screens = std::move(layer.screens);
    // The builder runs synchronously on the strand and cannot visit the main executor, so these
    // lookups answer from the snapshot: an unknown display is not P3 and has empty bounds. They
    // refer to the local `layer`, so the context must not outlive this call.
    context.isDisplayP3 = [&layer](std::uint32_t id) {
        auto found = layer.displayP3.find(id);
        return found != layer.displayP3.end() && found->second;
    };
    context.displayBounds = [&layer](std::uint32_t id) {
        auto found = layer.displayBounds.find(id);
        return found != layer.displayBounds.end() ? found->second : Rect();
    };
    context.hideCursor = services_.defaults->boolValue("hideCursor");
    context.physicalMemory = DeviceCapabilities::physicalMemory();
    context.isLowMemory = DeviceCapabilities::isLowMemory(context.physicalMemory);
    context.thermalState = static_cast<int>(DeviceCapabilities::thermalState());

    // The facts are copied, updated without the lock, then stored back, so readers never wait for
    // the builder. No update is lost, because writes happen on the strand and nothing suspends
    // between the copy and the store. Values set earlier, such as the start's supportsP3, go into
    // the builder with the copy.
    ScreenTargetFacts facts;
    {
        std::lock_guard lock(mutex_);
        facts = facts_;
    }
    StreamConfiguration configuration = qv::makeStreamConfiguration(target, facts, context, logger_);
    onStrand_.check();
    {
        std::lock_guard lock(mutex_);
        facts_ = std::move(facts);
    }
    co_return configuration;
}

Task<ContentFilter> ScreenController::buildFilter(CaptureTarget target,
                                                  std::optional<Clock::ContinuousTime> notBefore) {
    FilterWindowFacts window = co_await readFilterWindowFacts(services_.windowLayer);
    ContentFilterContext context;
    context.burnAnchoredWindowCapture = burnAnchoredWindowCapture();
    context.burnedCameraWindowNumber = window.burnedCameraWindowNumber;
    context.preferences = ContentFilterPreferences::read(*services_.defaults);
    context.mainScreenFrame = window.mainScreenFrame;
    context.ownWindows = std::move(window.ownWindows);
    co_return co_await qv::makeContentFilter(services_.inventory, std::move(target), notBefore,
                                             std::move(context), logger_);
}

Task<void> ScreenController::prepareCapture(CaptureTarget target, bool burnAnchoredWindowCapture) {
    auto self = shared_from_this();
    co_await hop(strand_);
    if (burnAnchoredWindowCapture) {
        const CaptureTarget::Window* window = target.asWindow();
        // Only a plain window is anchored; one that already has a crop or a display keeps its
        // target. When no anchored target is found, the window stays as it was given. `window`
        // points into `target`, so it must not be used after the assignment.
        if (window && !window->crop && !window->display) {
            std::optional<CaptureTarget> anchored =
                co_await anchoredWindowTarget(services_.inventory, window->window);
            if (anchored) {
                target = std::move(*anchored);
            }
        }
    }
    onStrand_.check();
    {
        std::lock_guard lock(mutex_);
        // Stored before the builds below, because buildFilter reads this flag back from the field.
        // The request alone is not enough: asked for with a display target, the flag is still
        // false.
        burnAnchoredWindowCapture_ = burnAnchoredWindowCapture && target.isWindow();
        captureTarget_ = target;
    }
    StreamConfiguration configuration = co_await buildConfiguration(target);
    ContentFilter filter = co_await buildFilter(target, std::nullopt);
    // Does nothing unless a stream is live.
    co_await captureEngine_->updateConfiguration(std::move(configuration), std::move(filter));
}

Task<void> ScreenController::startCapturingScreen(StreamTerminated onStreamTerminated, bool supportsP3) {
    auto self = shared_from_this();
    co_await hop(strand_);
    // The engine may still be stopping the previous take, and starting before it is done would let
    // that stop hit the new stream. The handle is copied so that the wait does not depend on the
    // member.
    if (teardownTask_.valid()) {
        TaskHandle<void> teardown = teardownTask_;
        co_await teardown.value();
        onStrand_.check();
        teardownTask_ = {};
    }
    // A start during a running capture changes nothing, and its callback is dropped without being
    // called.
    if (isRunning()) {
        co_return;
    }
    std::optional<CaptureTarget> target;
    {
        // Clears the records of the previous target so that they cannot be read as this take's.
        // The gamut flag has to be in place before buildConfiguration, which starts from these
        // facts.
        std::lock_guard lock(mutex_);
        facts_.supportsP3 = supportsP3;
        facts_.displaySpec.reset();
        facts_.windowSpec.reset();
        facts_.areaSpec.reset();
        facts_.keyDisplayId.reset();
        target = captureTarget_;
    }
    // Without a prepared target the start ends here: isRunning() stays false and the callback is
    // not called.
    if (!target) {
        co_return;
    }

    logger_.log("[ScreenController] Starting capture");
    auto start = std::make_shared<StartContext>(
        StartContext{*target, {}, OneShotAsyncSignal::make(), std::move(onStreamTerminated)});
    start->configuration = co_await buildConfiguration(*target);
    const StreamConfiguration& configuration = start->configuration;
    logger_.log("[ScreenController] config " + std::to_string(configuration.width) + "x" +
                std::to_string(configuration.height) + " supportsP3=" +
                (this->supportsP3() ? "true" : "false") + " scale=" + std::to_string(scaleFactor()));
    const Size screenSize{double(configuration.width), double(configuration.height)};
    co_await publishScreenSize(recordingState_, screenSize);

    // These three come before the spawn. A stop arriving during the waits below must find the
    // capture running, the task's failure path must find its own start in currentStart_, and a
    // late reset could erase the new stream's first frame.
    setRunning(true);
    currentStart_ = start;
    captureEngine_->resetFirstFrameDelivered();

    std::weak_ptr<ScreenController> weak = weak_from_this();
    captureTask_ = spawn(strand_, [weak, start]() -> Task<void> {
        // The start holds the controller, so it is alive here; the task keeps it until it ends.
        std::shared_ptr<ScreenController> controller = weak.lock();
        // Fired even with no controller left, so that nothing waiting on the signal hangs.
        if (!controller) {
            start->startSignal->fire();
            co_return;
        }
        co_await controller->runCaptureTask(start);
    });

    if (isStandAloneWindowTarget(*target)) {
        bool disappeared = co_await waitForStart(start);
        if (disappeared) {
            logger_.error("[ScreenController] Selected window disappeared before stream start — aborting");
            // Stopping comes before reporting, so the callback already sees isRunning() as false.
            // The stop also cancels the capture task, which then skips startCapture if it has not
            // reached it.
            co_await stopCapturingScreen();
            CaptureEngineError error = CaptureEngineError::streamNotAvailable();
            // Taken before the error is moved into the exception pointer.
            std::string description = error.description();
            co_await start->onStreamTerminated(std::make_exception_ptr(std::move(error)),
                                               std::move(description));
            co_return;
        }
    }
    // The signal also fires when a cancelled capture gives up before its stream starts, so getting
    // past this wait does not prove that a stream is live.
    co_await start->startSignal->wait();
    logger_.log(
        "[ScreenController] Capture stream started; recorder readiness will wait for required frames");
    if (isStandAloneWindowTarget(*target)) {
        co_return;
    }
    const bool overlayShown = co_await hasVisibleOverlayWindow(services_.windowLayer);
    if (overlayShown) {
        // Own overlays shown after the filter was built must be hidden again; nobody waits for this.
        detachWeak(*services_.executor, weak, [](std::shared_ptr<ScreenController> controller) -> Task<void> {
            co_await controller->refreshContentFilterForOverlays();
        });
    }
}

namespace {

// Returns false to fit the race in waitForStart, where the result answers "did the window
// disappear?".
Task<bool> startSignalled(std::shared_ptr<OneShotAsyncSignal> signal) {
    co_await signal->wait();
    co_return false;
}

} // namespace

// Whichever finishes first decides: false when the start was signalled, true when the window is
// gone.
Task<bool> ScreenController::waitForStart(std::shared_ptr<StartContext> start) {
    Task<bool> started = startSignalled(start->startSignal);
    Task<bool> disappeared = watchForWindowDisappearance(start->target);
    co_return co_await race(std::move(started), std::move(disappeared));
}

// One miss is forgiven, since a single enumeration may lack a window that still exists. For
// example, the results present, missing, present, missing, missing return true only at the fifth
// check, because the third one clears the first miss.
Task<bool> ScreenController::watchForWindowDisappearance(CaptureTarget target) {
    bool missedBefore = false;
    while (true) {
        if (isCancelled()) {
            co_return false;
        }
        bool present = co_await services_.inventory->isWindowStillPresent(target);
        if (!present && missedBefore) {
            co_return true;
        }
        missedBefore = !present;
        // A cancelled sleep is swallowed on purpose: the loop goes back to its isCancelled() check
        // and ends with false instead of throwing into the race.
        try {
            co_await sleepUntil(*services_.clock,
                                services_.clock->continuousNow() + kWindowPresencePollInterval);
        } catch (const CancellationError&) {
        }
    }
}

Task<void> ScreenController::warmUpWindowRendering(StreamConfiguration configuration, ContentFilter filter) {
    std::function<Task<void>(ContentFilter, StreamConfiguration)> take = services_.windowScreenshot;
    if (!take) {
        take = [screenCapture = services_.screenCapture](ContentFilter f, StreamConfiguration c) {
            return takeScreenshot(screenCapture, std::move(f), std::move(c));
        };
    }
    // Holds its own copies of the filter and configuration and passes fresh ones on each call, so
    // the warm-up can take more than one screenshot. Its result is dropped below: the outcome does
    // not decide whether the stream starts.
    std::function<Task<void>()> screenshot = [take, configuration, filter]() {
        return take(filter, configuration);
    };
    (void)co_await windowRenderWarmUp(std::move(screenshot), *services_.executor, *services_.clock, logger_);
}

Task<void> ScreenController::runCaptureTask(std::shared_ptr<StartContext> start) {
    ContentFilter filter = co_await buildFilter(start->target, std::nullopt);
    std::optional<CaptureTarget> current = captureTarget();
    const bool standAlone = current && isStandAloneWindowTarget(*current);
    if (standAlone) {
        co_await warmUpWindowRendering(start->configuration, filter);
    }
    // The filter build and warm-up above may take a while, and a stop can arrive meanwhile. The
    // signal is fired here too, or the start waiting on it would never return.
    if (isCancelled()) {
        logger_.log("[ScreenController] capture cancelled before stream start — skipping startCapture");
        start->startSignal->fire();
        co_return;
    }
    CapturedFrameStream frames = captureEngine_->startCapture(start->configuration, filter, standAlone);
    // Fired as soon as the engine has been started, before any frame is read, so a start does not
    // wait for the first frame.
    start->startSignal->fire();
    // The stop that cancelled this task may have reached the engine before there was a stream to
    // stop, so the task stops the stream it has just started.
    if (isCancelled()) {
        logger_.log("[ScreenController] capture cancelled right after stream start — tearing down");
        co_await captureEngine_->stopCapture();
        co_return;
    }

    std::exception_ptr failure;
    // Reading to the end is how the task learns of the stream's death. An end without an error
    // leaves isRunning_ and currentStart_ alone; stopCapturingScreen() clears them.
    try {
        while (co_await frames.next()) {
            // The frames reach the recording session through the engine's own consumers.
        }
    } catch (const CancellationError&) {
        // A stop cancelled the task; the engine's stop ends the stream.
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    start->startSignal->fire();
    ErrorParts parts = errorParts(failure);
    // The remote log gets only this head, with domain and code; the description goes to the local
    // log and the callback.
    const std::string head = "[ScreenController] Capture stream terminated: " + parts.domain +
                             " code=" + std::to_string(parts.code);
    logger_.error(head + " — " + parts.description);
    QuorviaLogger::remoteLogCapture(head);
    // During the callback the capture still counts as running, so a stop called from it performs
    // the full teardown instead of returning early. If it stops this take and starts another,
    // currentStart_ then holds the new start and the comparison below fails.
    co_await start->onStreamTerminated(failure, parts.description);
    // The session may have stopped this capture and started another meanwhile: that one stays running.
    onStrand_.check();
    if (currentStart_ == start) {
        currentStart_.reset();
        setRunning(false);
    }
}

Task<void> ScreenController::stopCapturingScreen() {
    auto self = shared_from_this();
    co_await hop(strand_);
    if (!isRunning()) {
        logger_.log("[ScreenController] stopCapturingScreen early return - not running");
        // A second stop still waits for the teardown under way, so it too returns only after the
        // engine has stopped.
        if (teardownTask_.valid()) {
            TaskHandle<void> teardown = teardownTask_;
            co_await teardown.value();
        }
        co_return;
    }
    // From here until teardownTask_ is set nothing suspends. Any operation on the strand that
    // finds the capture not running because of this stop therefore also finds the teardown to wait
    // for.
    setRunning(false);
    currentStart_.reset();
    captureTask_.cancel();
    captureTask_ = {};
    logger_.log("[ScreenController] Calling captureEngine.stopCapture()");
    std::shared_ptr<CaptureEngine> engine = captureEngine_;
    // Runs on the shared executor and captures only the engine, so the teardown needs neither the
    // strand nor the controller.
    teardownTask_ = spawn(*services_.executor, [engine]() -> Task<void> { co_await engine->stopCapture(); });
    // Waits on a copy, because the next start clears the member once the teardown is done.
    TaskHandle<void> teardown = teardownTask_;
    co_await teardown.value();
}

Task<void> ScreenController::refreshContentFilterForOverlays() {
    co_await hop(strand_);
    // Taken before the build and passed as its lower bound, so the window lists come from an
    // enumeration begun after the overlays were seen. An older list could lack the very windows
    // this refresh is meant to hide.
    const Clock::ContinuousTime startedAt = services_.clock->continuousNow();
    std::optional<CaptureTarget> target = captureTarget();
    if (!target) {
        co_return;
    }
    ContentFilter filter = co_await buildFilter(std::move(*target), startedAt);
    try {
        co_await captureEngine_->updateContentFilter(std::move(filter));
    } catch (...) {
        // The stream keeps its first filter.
    }
}

} // namespace qv
