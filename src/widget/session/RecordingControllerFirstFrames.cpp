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

double hostSeconds(Clock::HostTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

} // namespace

void RecordingController::markReceived(FirstFrame& frame) {
    onStrand_.check();
    frame.received = true;
    if (frame.waiter) {
        auto waiter = std::move(*frame.waiter);
        frame.waiter.reset();
        waiter.resume();
    }
}

Task<void> RecordingController::waitForFirst(FirstFrame& frame, std::string label) {
    auto store = [this, &frame](Continuation<void> waiter) {
        onStrand_.check();
        if (frame.received) {
            waiter.resume();
            return;
        }
        if (frame.waiter) {
            // At most one wait per source: an earlier one is let go rather than lost.
            auto earlier = std::move(*frame.waiter);
            frame.waiter.reset();
            earlier.resume();
        }
        frame.waiter = std::move(waiter);
    };
    co_await withContinuation<void>(store, std::move(label));
}

Task<void> RecordingController::waitForFirstCameraFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (firstFrames_.camera.received) {
        logger_.log("[RecordingController] First camera frame already received (fast path)");
        co_return;
    }
    co_await waitForFirst(firstFrames_.camera, "waitForFirstCameraFrame()");
    logger_.log("[RecordingController] First camera frame received");
}

bool RecordingController::screenFirstFrameDelivered() const {
    return deps_.screenCapture && deps_.screenCapture->firstFrameDelivered();
}

Task<void> RecordingController::waitForFirstScreenFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (!firstFrames_.screen.received && screenFirstFrameDelivered()) {
        firstFrames_.screen.received = true;
    }
    if (firstFrames_.screen.received) {
        co_return;
    }
    co_await waitForFirst(firstFrames_.screen, "waitForFirstScreenFrame()");
}

Task<void> RecordingController::waitForFirstAudioFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (firstFrames_.microphone.received) {
        co_return;
    }
    co_await waitForFirst(firstFrames_.microphone, "waitForFirstAudioFrame()");
}

Task<void> RecordingController::waitForFirstSystemFrame() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (firstFrames_.systemSound.received) {
        co_return;
    }
    co_await waitForFirst(firstFrames_.systemSound, "waitForFirstSystemFrame()");
}

Task<void> RecordingController::markFirstCameraFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    markReceived(firstFrames_.camera);
}

Task<void> RecordingController::markFirstScreenFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    markReceived(firstFrames_.screen);
}

Task<void> RecordingController::markFirstAudioFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    markReceived(firstFrames_.microphone);
}

Task<void> RecordingController::markFirstSystemFrameReceived() {
    auto self = shared_from_this();
    co_await hop(executor_);
    markReceived(firstFrames_.systemSound);
}

void RecordingController::markAllFirstFramesReceived() {
    onStrand_.check();
    markReceived(firstFrames_.camera);
    markReceived(firstFrames_.screen);
    markReceived(firstFrames_.microphone);
    markReceived(firstFrames_.systemSound);
}

void RecordingController::resetFirstFrameState() {
    onStrand_.check();
    markAllFirstFramesReceived();
    firstFrames_.camera.received = false;
    firstFrames_.screen.received = false;
    firstFrames_.microphone.received = false;
    firstFrames_.systemSound.received = false;
    if (deps_.sampleSink) {
        deps_.sampleSink->clearFirstFrameSignals();
    }
}

void RecordingController::releaseFirstFrameWaiters(const std::vector<RecordingStartupSource>& sources) {
    onStrand_.check();
    for (auto source : sources) {
        switch (source) {
        case RecordingStartupSource::screen:
            markReceived(firstFrames_.screen);
            break;
        case RecordingStartupSource::camera:
            markReceived(firstFrames_.camera);
            break;
        case RecordingStartupSource::mic:
            markReceived(firstFrames_.microphone);
            break;
        case RecordingStartupSource::systemAudio:
            markReceived(firstFrames_.systemSound);
            break;
        }
    }
}

std::vector<RecordingStartupSource>
RecordingController::pendingStartupSourcesNow(StartupFlags expected) const {
    onStrand_.check();
    const StartupFlags received{firstFrames_.screen.received || screenFirstFrameDelivered(),
                                firstFrames_.camera.received, firstFrames_.microphone.received,
                                firstFrames_.systemSound.received};
    return pendingStartupSources(expected, received);
}

Task<void> RecordingController::checkCameraEffects() {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::vector<std::string> effects;
    if (deps_.cameraController) {
        effects = co_await deps_.cameraController->activeCameraEffects();
    }
    logger_.log(CameraEffects::logSummary(effects));
    if (auto warning = CameraEffects::warningText(effects)) {
        QuorviaLogger::remoteLogCapture(CameraEffects::logSummary(effects));
        notificationCenter_.post(
            Notification{"recordingCameraEffectsActive", {{"warning", *warning}}, nullptr});
    }
}

Task<void> RecordingController::waitForSteadyFirstFrame(RecordingStartupSource source) {
    auto self = shared_from_this();
    co_await hop(executor_);
    bool letThrough = false;
    auto wait = [this, source]() -> Task<bool> {
        if (source == RecordingStartupSource::camera) {
            co_await waitForFirstCameraFrame();
        } else {
            co_await waitForFirstAudioFrame();
        }
        co_return true;
    };
    // The cap decides at 3 s, while the wait is still in place: a source whose run is alive is let through by
    // its mark (which also ends the wait); a silent one keeps the barrier open.
    auto cap = [this, source, &letThrough]() -> Task<bool> {
        try {
            co_await sleepFor(clock_, kSteadinessCap);
        } catch (const CancellationError&) {
            co_return false;
        }
        co_await hop(executor_);
        const auto run = deps_.sampleSink ? deps_.sampleSink->deliveryRun(source) : DeliveryRun{};
        const double now = hostSeconds(clock_.hostNow());
        if (!run.lastFrame || now - *run.lastFrame > kRecentDeliverySeconds) {
            logger_.warning("[RecordingController] " + std::string(displayName(source)) +
                            " has delivered no frames at the " + std::string(kSteadinessCapText) +
                            " cap — holding for the first-frame watchdog");
            co_return false;
        }
        letThrough = true;
        if (source == RecordingStartupSource::camera) {
            markReceived(firstFrames_.camera);
        } else {
            markReceived(firstFrames_.microphone);
        }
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

Task<void> RecordingController::waitForAllFirstFrames(bool screen, bool camera, bool mic, bool systemAudio) {
    auto self = shared_from_this();
    co_await hop(executor_);
    std::vector<Task<void>> waits;
    if (screen) {
        waits.push_back(waitForFirstScreenFrame());
    }
    if (camera) {
        waits.push_back(screen ? waitForSteadyFirstFrame(RecordingStartupSource::camera)
                               : waitForFirstCameraFrame());
    }
    if (mic) {
        waits.push_back(waitForSteadyFirstFrame(RecordingStartupSource::mic));
    }
    if (systemAudio) {
        waits.push_back(waitForFirstSystemFrame());
    }
    if (!waits.empty()) {
        co_await whenAll(std::move(waits));
    }
}

Task<void> RecordingController::warmUpWatch(std::weak_ptr<RecordingController> weak, StartupFlags expected) {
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
        if (isCancelled()) {
            co_return;
        }
        elapsed += kWarmUpTick;
        std::vector<RecordingStartupSource> pending;
        auto self = weak.lock();
        if (self) {
            co_await hop(self->executor_);
            pending = self->pendingStartupSourcesNow(expected);
        }
        if (pending.empty() || isCancelled()) {
            co_return;
        }
        const auto names = joinedDisplayNames(pending);
        if (self) {
            auto state = self->deps_.recordingState;
            auto list = displayNames(pending);
            std::function<void()> show = [state, list] {
                state->setStartupWaitingOn(list);
            };
            co_await self->onMain(std::move(show));
        }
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

Task<std::vector<RecordingStartupSource>> RecordingController::awaitFirstFrames(bool screen, bool camera,
                                                                                bool mic, bool systemAudio) {
    auto self = shared_from_this();
    co_await hop(executor_);
    const StartupFlags expected{screen, camera, mic, systemAudio};
    auto state = deps_.recordingState;
    {
        auto names = displayNames(pendingStartupSourcesNow(expected));
        std::function<void()> show = [state, names] {
            state->setStartupWaitingOn(names);
        };
        co_await onMain(std::move(show));
    }
    auto watch = spawn(executor_, warmUpWatch(weak_from_this(), expected));

    std::vector<RecordingStartupSource> missing;
    bool timedOut = false;
    auto waiter = [this, expected]() -> Task<bool> {
        co_await waitForAllFirstFrames(expected.screen, expected.camera, expected.mic, expected.systemAudio);
        co_return true;
    };
    // On time-out the timer releases the missing sources' waits itself, so that the waiter can end.
    auto timer = [this, expected, &missing, &timedOut]() -> Task<bool> {
        try {
            co_await sleepFor(clock_, kFirstFrameTimeout);
        } catch (const CancellationError&) {
            co_return false;
        }
        co_await hop(executor_);
        timedOut = true;
        missing = pendingStartupSourcesNow(expected);
        releaseFirstFrameWaiters(missing);
        co_return false;
    };
    auto waiterTask = waiter();
    auto timerTask = timer();
    co_await race(std::move(waiterTask), std::move(timerTask));
    watch.cancel();
    co_await watch.value();
    if (!timedOut) {
        missing.clear();
    }

    if (missing.empty()) {
        logger_.log("[RecordingController] All first frames received — anchoring masterClock");
        std::function<void()> clear = [state] {
            state->setStartupWaitingOn({});
        };
        co_await onMain(std::move(clear));
        co_return missing;
    }
    const auto names = joinedDisplayNames(missing);
    auto list = displayNames(missing);
    std::function<void()> show = [state, list] {
        state->setStartupWaitingOn(list);
    };
    co_await onMain(std::move(show));
    logger_.error("[RecordingController] First-frame wait timed out (15s): " + names);
    QuorviaLogger::remoteLogCapture("[RecordingController] First-frame wait timed out: " + names);
    co_return missing;
}

} // namespace qv
