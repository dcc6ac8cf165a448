// The first-frame barrier: a take goes live only once every expected source has delivered.

#include "core/foundation/CameraEffects.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Combinators.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "widget/capture/CameraState.h"
#include "widget/session/RecordingController.h"

namespace qv {

namespace {

// The platform's text form of the two short durations the barrier names in its logs.
constexpr std::string_view kSteadinessCapText = "3.0 seconds";

// Turns a host time into seconds as a double, the form in which the delivery runs give their last
// frame.
double hostSeconds(Clock::HostTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

} // namespace

// Waits on the take passed in, not on take_, so a barrier begun for one take is not satisfied by
// the marks of a newer one. Each source skips the wait when its mark is already set.
Task<void> RecordingController::waitForFirstFrame(std::shared_ptr<Take> take, RecordingStartupSource source) {
    auto self = shared_from_this();
    co_await hop(executor_);
    switch (source) {
    case RecordingStartupSource::camera:
        if (take->firstFrameReceived(source)) {
            logger_.log("[RecordingController] First camera frame already received (fast path)");
            co_return;
        }
        co_await take->waitForFirstFrame(source, "waitForFirstCameraFrame()");
        logger_.log("[RecordingController] First camera frame received");
        co_return;
    case RecordingStartupSource::screen:
        // The screen has a second witness: the capture itself may have delivered a frame that was
        // never marked on the take. That delivery is noted on the take first, and the check below
        // then finds the mark and does not wait.
        if (!take->firstFrameReceived(source) && screenFirstFrameDelivered()) {
            take->noteFirstFrame(source);
        }
        if (!take->firstFrameReceived(source)) {
            co_await take->waitForFirstFrame(source, "waitForFirstScreenFrame()");
        }
        co_return;
    case RecordingStartupSource::mic:
        if (!take->firstFrameReceived(source)) {
            co_await take->waitForFirstFrame(source, "waitForFirstAudioFrame()");
        }
        co_return;
    case RecordingStartupSource::systemAudio:
        if (!take->firstFrameReceived(source)) {
            co_await take->waitForFirstFrame(source, "waitForFirstSystemFrame()");
        }
        co_return;
    }
}

// The four waits without a take argument read take_ only after the hop, since it is replaced on
// the executor. Each then follows the take that is current at that moment, even if another begins
// while it waits.
Task<void> RecordingController::waitForFirstCameraFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_await waitForFirstFrame(take_, RecordingStartupSource::camera);
}

bool RecordingController::screenFirstFrameDelivered() const {
    return deps_.screenCapture && deps_.screenCapture->firstFrameDelivered();
}

Task<void> RecordingController::waitForFirstScreenFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_await waitForFirstFrame(take_, RecordingStartupSource::screen);
}

Task<void> RecordingController::waitForFirstAudioFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_await waitForFirstFrame(take_, RecordingStartupSource::mic);
}

Task<void> RecordingController::waitForFirstSystemFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_await waitForFirstFrame(take_, RecordingStartupSource::systemAudio);
}

// As with the waits, take_ is read after the hop, so the mark goes to the take current when this
// runs on the executor.
Task<void> RecordingController::markFirstCameraFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    take_->markFirstFrame(RecordingStartupSource::camera);
}

Task<void> RecordingController::markFirstScreenFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    take_->markFirstFrame(RecordingStartupSource::screen);
}

Task<void> RecordingController::markFirstAudioFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    take_->markFirstFrame(RecordingStartupSource::mic);
}

Task<void> RecordingController::markFirstSystemFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    take_->markFirstFrame(RecordingStartupSource::systemAudio);
}

// Does not hop, so the caller must already be on the executor. Being synchronous, it can stand in
// a run of shared-state changes without an await between them.
void RecordingController::markAllFirstFramesReceived() {
    onStrand_.check();
    take_->markAllFirstFrames();
}

// Clears both places that remember a first frame, the take's marks and the sink's signals.
// Clearing only one would leave the two out of step for the coming barrier. The go-live calls this
// before it starts to wait.
void RecordingController::resetFirstFrameState() {
    onStrand_.check();
    take_->resetFirstFrames();
    if (deps_.sampleSink) {
        deps_.sampleSink->clearFirstFrameSignals();
    }
}

std::vector<RecordingStartupSource>
RecordingController::pendingStartupSourcesNow(const Take& take, StartupFlags expected) const {
    onStrand_.check();
    // The flags are positional: screen, camera, mic, system audio, in the same order as in
    // awaitFirstFrames. With screen and mic expected and only the screen delivered, the answer is
    // mic alone.
    const StartupFlags received{take.firstFrameReceived(RecordingStartupSource::screen) ||
                                    screenFirstFrameDelivered(),
                                take.firstFrameReceived(RecordingStartupSource::camera),
                                take.firstFrameReceived(RecordingStartupSource::mic),
                                take.firstFrameReceived(RecordingStartupSource::systemAudio)};
    return pendingStartupSources(expected, received);
}

Task<void> RecordingController::checkCameraEffects() {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::vector<std::string> effects;
    if (deps_.cameraController) {
        effects = co_await deps_.cameraController->activeCameraEffects();
    }
    // The summary is logged even when there is no camera controller or no active effect; the
    // remote log and the notification follow only if the effects give a warning text.
    logger_.log(CameraEffects::logSummary(effects));
    if (auto warning = CameraEffects::warningText(effects)) {
        QuorviaLogger::remoteLogCapture(CameraEffects::logSummary(effects));
        notificationCenter_.post(
            Notification{"recordingCameraEffectsActive", {{"warning", *warning}}, nullptr});
    }
}

// Replaces the whole list shown to the user; an empty list clears it. The closure holds its own
// references to the state and the names, so it does not reach back into the controller from the
// main thread.
Task<void> RecordingController::showWaitingOn(std::vector<std::string> sources) {
    auto state = deps_.recordingState;
    std::function<void()> show = [state, sources] {
        state->setStartupWaitingOn(sources);
    };
    co_await onMain(std::move(show));
}

// Races the plain wait against a shorter cap, so that a source which delivers but never settles
// cannot hold up the take, while a source that delivers nothing still can.
Task<void> RecordingController::waitForSteadyFirstFrame(std::shared_ptr<Take> take,
                                                        RecordingStartupSource source) {
    auto self = shared_from_this();
    co_await hop(executor_);
    bool letThrough = false;
    // Both closures are named locals because a coroutine made from a lambda reads its captures out
    // of the closure object. Calling a temporary would leave it reading freed captures after its
    // first suspension.
    auto wait = [this, take, source]() -> Task<bool> {
        co_await waitForFirstFrame(take, source);
        co_return true;
    };
    // The cap decides at 3 s, while the wait is still in place: a source whose run is alive is let through by
    // its mark (which also ends the wait); a silent one keeps the barrier open.
    auto cap = [this, take, source, &letThrough]() -> Task<bool> {
        try {
            co_await sleepFor(clock_, kSteadinessCap);
        } catch (const CancellationError&) {
            // The wait ended first and the cap was cancelled; letThrough stays false, so no
            // warning is logged.
            co_return false;
        }
        co_await hop(executor_);
        const auto run = deps_.sampleSink ? deps_.sampleSink->deliveryRun(source) : DeliveryRun{};
        const double now = hostSeconds(clock_.hostNow());
        // Alive means that a frame came recently, not merely that one came at some time. A last
        // frame at 101.2 s seen at 103.5 s is 2.3 s old, and that age is held against
        // kRecentDeliverySeconds. Without a sink the run is empty and the source counts as silent.
        if (!run.lastFrame || now - *run.lastFrame > kRecentDeliverySeconds) {
            logger_.warning("[RecordingController] " + std::string(displayName(source)) +
                            " has delivered no frames at the " + std::string(kSteadinessCapText) +
                            " cap — holding for the first-frame watchdog");
            // Leaves the source unmarked, so its wait goes on until a frame arrives or the timer
            // in awaitFirstFrames releases it.
            co_return false;
        }
        // Set before the mark, because the mark ends the wait and with it the race, after which
        // the flag is read.
        letThrough = true;
        take->markFirstFrame(source);
        co_return false;
    };
    auto waitTask = wait();
    auto capTask = cap();
    co_await race(std::move(waitTask), std::move(capTask));
    if (letThrough) {
        const std::string name(displayName(source));
        logger_.warning("[RecordingController] " + name + " not steady within " +
                        std::string(kSteadinessCapText) + " — anchoring without it");
        QuorviaLogger::remoteLogCapture("[RecordingController] " + name +
                                        " not steady within secondary cap — anchoring without it");
    }
}

Task<void> RecordingController::waitForAllFirstFrames(std::shared_ptr<Take> take, StartupFlags expected) {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::vector<Task<void>> waits;
    if (expected.screen) {
        waits.push_back(waitForFirstFrame(take, RecordingStartupSource::screen));
    }
    if (expected.camera) {
        // The camera gets the cap only beside a screen, which can carry the take without it. Where
        // no screen is expected, the camera must really deliver or run into the full time-out.
        waits.push_back(expected.screen ? waitForSteadyFirstFrame(take, RecordingStartupSource::camera)
                                        : waitForFirstFrame(take, RecordingStartupSource::camera));
    }
    if (expected.mic) {
        // The mic is capped in every kind of take; the screen above and the system audio below are
        // not.
        waits.push_back(waitForSteadyFirstFrame(take, RecordingStartupSource::mic));
    }
    if (expected.systemAudio) {
        waits.push_back(waitForFirstFrame(take, RecordingStartupSource::systemAudio));
    }
    // A take that expects no source passes the barrier at once.
    if (!waits.empty()) {
        co_await whenAll(std::move(waits));
    }
}

// Reports on the barrier while it is open and never ends it. It holds the controller weakly and
// locks it anew on each tick, so that sleeping does not prolong the controller's life.
Task<void> RecordingController::warmUpWatch(std::weak_ptr<RecordingController> weak,
                                            std::shared_ptr<Take> take, StartupFlags expected) {
    Clock::Duration elapsed{0};
    bool warned = false;
    Clock* clock = nullptr;
    if (auto self = weak.lock()) {
        clock = &self->clock_;
    }
    if (!clock) {
        co_return;
    }
    while (!isCancelled()) {
        try {
            co_await sleepUntil(*clock, clock->continuousNow() + kWarmUpTick);
        } catch (const CancellationError&) {
        }
        // A cancelled sleep is swallowed above, so cancellation is caught here, before the tick is
        // counted.
        if (isCancelled()) {
            co_return;
        }
        // Counts ticks slept rather than reading the clock, so the time spent on the hop and the
        // display between ticks is not included.
        elapsed += kWarmUpTick;
        std::vector<RecordingStartupSource> pending;
        auto self = weak.lock();
        if (self) {
            co_await hop(self->executor_);
            pending = self->pendingStartupSourcesNow(*take, expected);
        }
        // The list is also empty when the controller has gone, which ends the watch too.
        // Cancellation is tested again because the barrier may have closed during the hop, and a
        // late list must not be shown.
        if (pending.empty() || isCancelled()) {
            co_return;
        }
        const auto names = joinedDisplayNames(pending);
        if (self) {
            auto list = displayNames(pending);
            co_await self->showWaitingOn(std::move(list));
        }
        // The warning is given once per barrier, whereas the list shown to the user is renewed on
        // each tick.
        if (!warned && elapsed >= kWarmUpWarning) {
            if (self) {
                self->logger_.warning(
                    "[RecordingController] First-frame warmup warning after 12s: waiting for " + names);
            }
            QuorviaLogger::remoteLogCapture("[RecordingController] First-frame warmup warning: waiting for " +
                                            names);
            warned = true;
        }
    }
}

// Answers the sources that never delivered, and an empty list means success. The go-live turns a
// non-empty one into a failure whose type comes from the first entry, so the order of the list
// matters.
Task<std::vector<RecordingStartupSource>> RecordingController::awaitFirstFrames(bool screen, bool camera,
                                                                                bool mic, bool systemAudio) {
    auto self = shared_from_this();
    co_await hop(executor_);
    const StartupFlags expected{screen, camera, mic, systemAudio};
    // The barrier waits for the frames of the take current as it begins.
    const std::shared_ptr<Take> take = take_;
    {
        // Shown at once, so the user need not wait a whole tick of the watch to see what is
        // pending.
        auto names = displayNames(pendingStartupSourcesNow(*take, expected));
        co_await showWaitingOn(std::move(names));
    }
    auto watch = spawn(executor_, warmUpWatch(weak_from_this(), take, expected));

    std::vector<RecordingStartupSource> missing;
    bool timedOut = false;
    auto waiter = [this, take, expected]() -> Task<bool> {
        co_await waitForAllFirstFrames(take, expected);
        co_return true;
    };
    // On time-out the timer releases the missing sources' waits itself, so that the waiter can end.
    auto timer = [this, take, expected, &missing, &timedOut]() -> Task<bool> {
        try {
            co_await sleepFor(clock_, kFirstFrameTimeout);
        } catch (const CancellationError&) {
            // The waiter finished in time; timedOut stays false and nothing is released.
            co_return false;
        }
        co_await hop(executor_);
        timedOut = true;
        // The list must be taken before the marks are set, because a marked source counts as
        // received. If only the mic is silent at 15 s, missing becomes the mic, its mark then
        // frees the waiter, and the mic is still reported to the caller.
        missing = pendingStartupSourcesNow(*take, expected);
        for (const RecordingStartupSource source : missing) {
            take->markFirstFrame(source);
        }
        co_return false;
    };
    auto waiterTask = waiter();
    auto timerTask = timer();
    co_await race(std::move(waiterTask), std::move(timerTask));
    watch.cancel();
    // Cancelling only asks the watch to stop. Waiting for its end makes sure that it cannot write
    // an outdated list over the one set below.
    co_await watch.value();
    if (!timedOut) {
        missing.clear();
    }

    // Also taken when the timer fired but the last source had arrived by then: the time-out alone
    // is not a failure.
    if (missing.empty()) {
        logger_.log("[RecordingController] All first frames received — anchoring masterClock");
        std::vector<std::string> none;
        co_await showWaitingOn(std::move(none));
        co_return missing;
    }
    const auto names = joinedDisplayNames(missing);
    auto list = displayNames(missing);
    // Unlike the successful end, this leaves the missing sources on display while the caller
    // handles the failure.
    co_await showWaitingOn(std::move(list));
    logger_.error("[RecordingController] First-frame wait timed out (15s): " + names);
    QuorviaLogger::remoteLogCapture("[RecordingController] First-frame wait timed out: " + names);
    co_return missing;
}

} // namespace qv
