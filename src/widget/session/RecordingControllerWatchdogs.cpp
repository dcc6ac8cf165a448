/*
 * Watches a live take from two spawned tasks and from the elapsed-time ticks. One task polls the
 * recorders' progress and hands a stall to handleFailure, the other logs buffer pool statistics;
 * both hold the controller weakly while they sleep, and stopHealthMonitors cancels both. Ticks
 * enter through consumeElapsedTime, which updates the shown time or, at the limit, goes on to
 * stopAtDurationLimit.
 */
#include "widget/session/RecordingController.h"

#include "core/recording/SampleBufferPool.h"
#include "platform/async/Hop.h"
#include "platform/async/Sleep.h"
#include "widget/session/RecordingWatchdogs.h"

#include <fmt/format.h>

namespace qv {

namespace {

constexpr Clock::Duration kPartsFlowInterval = std::chrono::seconds(3);
constexpr Clock::Duration kStartGrace = std::chrono::seconds(25);
constexpr Clock::Duration kResumeGrace = std::chrono::seconds(12);
constexpr Clock::Duration kBufferPoolStatsInterval = std::chrono::seconds(30);
// Both limits count active seconds, with pauses taken out. The first stops the take; the second,
// 60 s later, forces a stop if a teardown claimed by then has not completed.
constexpr double kDurationLimitSeconds = 3600.0;
constexpr double kZombieLimitSeconds = 3660.0;
constexpr double kScreenFailureStorageBudgetSeconds = 3.0;

RecordingFailType failType(PartsFlowStream stream) {
    switch (stream) {
    case PartsFlowStream::screen:
        return RecordingFailType::screen;
    case PartsFlowStream::camera:
        return RecordingFailType::camera;
    case PartsFlowStream::microphone:
        return RecordingFailType::audio;
    case PartsFlowStream::systemAudio:
        return RecordingFailType::systemSound;
    }
    return RecordingFailType::video;
}

// An invalid time counts as zero, so an invalid pause duration takes nothing off the elapsed time.
double seconds(const MediaTime& time) {
    return time.isValid() ? time.seconds() : 0.0;
}

// Where each of a take's recorders stands in writing its parts.
std::vector<StreamFlow> streamFlows(const TakeRecorders& recorders) {
    // A source without a recorder gets no entry, so a take without a camera is not judged on one.
    std::vector<StreamFlow> flows;
    if (recorders.screen) {
        flows.push_back({PartsFlowStream::screen, recorders.screen->flowSnapshot()});
    }
    if (recorders.camera) {
        flows.push_back({PartsFlowStream::camera, recorders.camera->flowSnapshot()});
    }
    if (recorders.microphone) {
        flows.push_back({PartsFlowStream::microphone, recorders.microphone->flowSnapshot()});
    }
    if (recorders.systemSound) {
        flows.push_back({PartsFlowStream::systemAudio, recorders.systemSound->flowSnapshot()});
    }
    return flows;
}

} // namespace

Task<void> RecordingController::startPartsFlowWatchdog(std::shared_ptr<RecordingManagerState> session) {
    auto self = shared_from_this();
    co_await hop(executor_);
    partsFlowTask_.cancel();
    std::weak_ptr<RecordingController> weak = self;
    Clock* clock = &clock_;
    Executor* underlying = &underlying_;
    partsFlowTask_ = spawn(underlying_, [weak, session, clock, underlying]() -> Task<void> {
        // Each poll that finds the take not yet live moves the grace on. With polls every 3 s and
        // a take that goes live at 7 s, the poll at 6 s set the grace to 31 s, so the first check
        // comes with the poll at 33 s.
        Clock::ContinuousTime grace = clock->continuousNow() + kStartGrace;
        bool wasRecording = false;
        while (!isCancelled()) {
            // Sleep off the controller's strand: a wake-up posted to it after the controller is gone would
            // never run.
            co_await hop(*underlying);
            // A cancelled sleep is swallowed here; the isCancelled check below then ends the task
            // without an exception.
            try {
                co_await sleepFor(*clock, kPartsFlowInterval);
            } catch (const CancellationError&) {
            }
            auto controller = weak.lock();
            if (!controller || isCancelled()) {
                co_return;
            }
            co_await hop(controller->executor_);
            const std::shared_ptr<Take> current = controller->take_;
            const bool recording = current->isRecording();
            const Clock::ContinuousTime now = clock->continuousNow();
            if (recording && !current->isPaused()) {
                if (now >= grace) {
                    const std::vector<StreamFlow> flows = streamFlows(current->recorders());
                    if (std::optional<PartsFlowVerdict> verdict = checkPartsFlow(flows, now)) {
                        QuorviaLogger::remoteLogCapture(
                            "[RecordingController] Parts-flow watchdog: " + verdict->detail +
                            " — stopping the take to preserve what was captured");
                        RecordingFailure failure;
                        failure.message = verdict->message;
                        failure.type = failType(verdict->stream);
                        // The failure carries the session given when the watchdog started, not one
                        // looked up from the take that is current now.
                        failure.session = session;
                        co_await controller->handleFailure(std::move(failure));
                        co_return;
                    }
                }
            } else if (recording) {
                // No checks while paused; they resume 9 to 12 s after the take does.
                grace = now + kResumeGrace;
            } else if (wasRecording) {
                co_return; // the take is over
            } else {
                grace = now + kStartGrace; // not live yet
            }
            // Tells a take that has ended from one that is not live yet: both read as not
            // recording, but only the first was seen recording in the round before.
            wasRecording = recording;
        }
    });
}

void RecordingController::stopHealthMonitors() {
    onStrand_.check();
    partsFlowTask_.cancel();
    partsFlowTask_ = {};
    bufferPoolStatsTask_.cancel();
    bufferPoolStatsTask_ = {};
}

void RecordingController::startBufferPoolStats() {
    onStrand_.check();
    bufferPoolStatsTask_.cancel();
    std::weak_ptr<RecordingController> weak = weak_from_this();
    Clock* clock = &clock_;
    bufferPoolStatsTask_ = spawn(underlying_, [weak, clock]() -> Task<void> {
        while (!isCancelled()) {
            co_await sleepFor(*clock, kBufferPoolStatsInterval); // a cancelled sleep ends the task
            auto controller = weak.lock();
            if (!controller) {
                co_return;
            }
            controller->logger_.debug(bufferPoolStatisticsLine(SampleBufferPool::shared().statistics()));
        }
    });
}

Task<void> RecordingController::consumeElapsedTime(ElapsedTick tick) {
    auto self = shared_from_this();
    co_await hop(executor_);
    // A value of an earlier take, or one consumed after the take ended, must not bring it back.
    if (!take_->isRecording() || tick.take != takeNumber_) {
        co_return;
    }
    // Pauses are subtracted first: a tick of 3700 s with 200 s paused gives 3500 s and is shown,
    // while 3800 s gives 3600 s and stops the take.
    const double paused = seconds(take_->pauseDuration());
    const double active = tick.seconds - paused;
    if (active < kDurationLimitSeconds) {
        std::shared_ptr<SessionRecordingState> state = deps_.recordingState;
        const double elapsed = tick.seconds;
        auto showElapsed = [self, state, active, elapsed, paused] {
            // Asked again on the main executor, since the recording may have ended while this was
            // on its way.
            if (!state || !self->isRecordingNow()) {
                return;
            }
            const SessionState shown = state->sessionState();
            const bool showsRecording = shown.kind == SessionState::Kind::recording;
            // While recording is shown, the time only moves forward, so a smaller value is
            // dropped. From another state it is set only once there is active time, as elapsed >
            // paused means active > 0.
            if ((showsRecording && shown.elapsed < active) || (!showsRecording && elapsed > paused)) {
                state->updateElapsed(active);
            }
        };
        co_await onMain(showElapsed);
        co_return;
    }
    co_await stopAtDurationLimit(active);
}

Task<void> RecordingController::stopAtDurationLimit(double active) {
    // take_ can change during the awaits below, so the claim, the completion check and the stop
    // all use this one pointer.
    std::shared_ptr<Take> take = take_;
    std::shared_ptr<SessionRecordingState> state = deps_.recordingState;
    std::shared_ptr<RecordingSelectionOverlays> selection = deps_.selection;
    auto backToIdle = [state, selection] {
        if (state) {
            state->setSessionState(SessionState::idle());
        }
        if (selection) {
            selection->closeSelectOverlays();
        }
    };
    const bool claimed = co_await take->claimTeardown();
    if (claimed) {
        auto showLimitReached = [state] {
            if (state) {
                state->setRecordingLimitReached(true);
            }
        };
        co_await onMain(showLimitReached);
        co_await stopRecording(true, take->claim());
        co_await onMain(backToIdle);
        co_return;
    }
    // The claim was refused, so a teardown is already under way. Below 3660 s it is left to
    // finish: a tick at 3630 s returns here, one at 3665 s goes on to ask whether it completed.
    if (zombieForceStopAttempted_ || active < kZombieLimitSeconds) {
        co_return;
    }
    if (co_await take->teardownCompleted()) {
        co_return;
    }
    onStrand_.check();
    if (zombieForceStopAttempted_) {
        co_return; // another tick got here while this one read the take
    }
    // Set before the stop is awaited, so ticks handled meanwhile return early instead of forcing a
    // second one.
    zombieForceStopAttempted_ = true;
    QuorviaLogger::remoteLogCapture(fmt::format("[RecordingController] Zombie recording: {}s exceeds the "
                                                "duration limit with teardown claimed but never "
                                                "completed — forcing stop",
                                                static_cast<std::int64_t>(active)));
    co_await stopRecording(true, take->claim());
    co_await onMain(backToIdle);
}

Task<void> RecordingController::logScreenFailureStorage() {
    auto self = shared_from_this();
    co_await hop(executor_);
    StorageDiagnostics storage = co_await StorageDiagnostics::capture(kScreenFailureStorageBudgetSeconds);
    logger_.warning(screenFailureStorageLine(storage, MachineFacts::current()));
}

} // namespace qv
