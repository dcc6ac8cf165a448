/*
 * Drives stop, cancel, pause, restart and reset on one view model whose clock, executor and
 * collaborators the test controls, then reads the recorded calls, the log, the session state and
 * the observable flags. Operations passed to run are finished when it returns, while begin leaves
 * them pending so that two can overlap. A closed gate holds a controller request open in the
 * middle of an operation; the test then opens it and drains the executor before it looks at the
 * outcome. A stop also leaves a clean-up due 200 ms later, so time must be advanced before its
 * effects show.
 */
#include "ViewModelTestSupport.h"

#include <chrono>
#include <stdexcept>

namespace qv::viewmodel_test {
namespace {

using namespace std::chrono_literals;

class WidgetViewModelStopTests : public ViewModelWorld {};

TEST_F(WidgetViewModelStopTests, AStopYoungerThanThreeSecondsOnTheContinuousClockCancelsTheTake) {
    struct Case {
        const char* what;
        Clock::Duration age;
        Clock::Duration wallShift; // the wall clock moved by this much during the take
        bool cancelled;
        bool wallClockOnly = false; // the take's start is known only as a wall-clock date
    };
    // The shifted cases tell the two clocks apart. With 40 s and an hour back, wall time would
    // give 40 - 3600 = -3560 s, yet the take is kept; with 1 s and an hour forward it would give
    // 3601 s, yet the take is cancelled. In the last case only wall time is available and reads 10
    // - 3600 = -3590 s: a negative age must not pass for a short one.
    const Case cases[] = {
        {"2.9 s", 2900ms, 0s, true},
        {"exactly 3.0 s", 3000ms, 0s, false},
        {"40 s with the wall clock set back an hour", 40s, -1h, false},
        {"1 s with the wall clock set forward an hour", 1s, 1h, true},
        {"a wall-clock start 1 s ago", 1s, 0s, true, true},
        {"a wall-clock start 10 s ago with the wall clock set back an hour", 10s, -1h, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->calls.clear();
        microphone->calls.clear();
        logs.clear();
        if (c.wallClockOnly) {
            model->recordingStartedAt.set(clock.wallNow());
        } else {
            // The take starts at age zero and grows by the advance below, so that the change of
            // the wall clock falls inside it.
            startTake(0s);
        }
        clock.setWallTime(clock.wallNow() + c.wallShift);
        advance(c.age);
        int stoppingWrites = 0;
        // Observing starts just before the stop, so that only the stop's own writes are counted.
        // The auto-cancelled cases expect 0, which means the short path never raises the flag.
        auto token = model->isStopping.observe([&](bool) { ++stoppingWrites; });

        run(model->stopCapture());

        EXPECT_EQ(logs.contains("[WidgetViewModel] stopCapture under 3s — auto-cancelling"), c.cancelled);
        EXPECT_EQ(controller->count("cancelRecording"), c.cancelled ? 1u : 0u);
        EXPECT_EQ(controller->count("stopRecording"), c.cancelled ? 0u : 1u);
        EXPECT_EQ(stoppingWrites, c.cancelled ? 0 : 2); // true, then false
        EXPECT_EQ(microphone->calls, std::vector<std::string>{"cancelSubscriptions"});
        EXPECT_EQ(state->sessionState(), SessionState::idle());
        EXPECT_FALSE(model->recordingStartedAt.get());
        EXPECT_FALSE(model->isStopping.get());
        // Lets the clean-up deferred by this stop run out here instead of in the middle of the
        // next case.
        advance(1s);
    }
}

TEST_F(WidgetViewModelStopTests, AStopWhilePausedClearsThePauseBeforeTheRequestGoesOut) {
    // The default age has to be at least three seconds, because a younger take would be cancelled
    // and no stop request would go out.
    startTake();
    run(model->pauseCapture());
    ASSERT_TRUE(model->isPaused.get());
    // Both start empty, so a stop that never reaches the controller fails the comparisons instead
    // of matching a default false.
    std::optional<bool> pausedAtStop;
    std::optional<bool> stoppingAtStop;
    controller->onStop = [&] {
        pausedAtStop = model->isPaused.get();
        stoppingAtStop = model->isStopping.get();
    };
    run(model->stopCapture());
    EXPECT_EQ(pausedAtStop, false);
    EXPECT_EQ(stoppingAtStop, true);
}

TEST_F(WidgetViewModelStopTests, ASecondStopWaitsForTheFirstTeardownAndBothEndIdle) {
    startTake();
    // Holds the first stop inside its controller request, so the teardown is still under way when
    // the second begins.
    controller->stopGate.close();
    auto first = begin(model->stopCapture());
    auto second = begin(model->stopCapture());
    EXPECT_TRUE(model->isStopping.get());
    EXPECT_FALSE(second.isDone()); // waiting in ensureStopped for the first teardown
    EXPECT_TRUE(
        logs.contains("[WidgetViewModel] stopCapture: teardown already in progress — waiting for it to "
                      "complete"));
    EXPECT_EQ(state->sessionState().kind, SessionState::Kind::recording);

    controller->stopGate.open();
    executor.runUntilIdle();
    ASSERT_TRUE(first.isDone() && second.isDone());
    first.get();
    second.get();
    // Both stops send their request, while ensureStopped is asked for once, by the stop that found
    // a teardown in progress.
    EXPECT_EQ(controller->count("stopRecording"), 2u);
    EXPECT_EQ(controller->count("ensureStopped"), 1u);
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    EXPECT_FALSE(model->isStopping.get());
}

TEST_F(WidgetViewModelStopTests, ACancelDuringAStopWaitsAndLogsItsOwnLine) {
    startTake();
    auto timer = std::make_shared<RepeatingTimer>(
        executor, 1s, [] {}, clock);
    model->setRestartTimer(timer);
    controller->stopGate.close();
    auto stop = begin(model->stopCapture());
    auto cancel = begin(model->cancelCapture());
    // Checked while the gate is still closed: the countdown must be cancelled and let go before
    // the teardown ends, not as a result of it.
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_FALSE(model->restartTimer());
    EXPECT_TRUE(
        logs.contains("[WidgetViewModel] cancelCapure: teardown already in progress — waiting for it to "
                      "complete"));
    controller->stopGate.open();
    executor.runUntilIdle();
    ASSERT_TRUE(stop.isDone() && cancel.isDone());
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    // The clock has not moved since the stop, so the deferred clean-up has not yet added its own
    // entry behind this one.
    EXPECT_EQ(picker->calls.back(), "closeSelectOverlays");
}

TEST_F(WidgetViewModelStopTests, TheDeferredCleanUpClosesTheWidgetAfterTwoHundredMilliseconds) {
    for (Clock::Duration age : {Clock::Duration(1s), Clock::Duration(10s)}) { // auto-cancelled and kept
        SCOPED_TRACE(age.count());
        startTake(age);
        dismissals = 0;
        picker->calls.clear();
        run(model->stopCapture());
        advance(150ms);
        EXPECT_EQ(dismissals, 0);
        // 150 + 50 ms lands exactly on the 200 ms limit, which already counts as due.
        advance(50ms);
        EXPECT_EQ(dismissals, 1);
        EXPECT_EQ(picker->calls.back(), "cleanup");
    }
}

TEST_F(WidgetViewModelStopTests, TheDeferredCleanUpDoesNothingOnceTheModelIsGone) {
    startTake();
    run(model->stopCapture());
    picker->calls.clear();
    // The clean-up is still pending here. Its 200 ms pass within the second advanced below, so it
    // must cope with the model being gone.
    model.reset();
    advance(1s);
    EXPECT_EQ(dismissals, 0);
    EXPECT_TRUE(picker->calls.empty());
}

TEST_F(WidgetViewModelStopTests, PauseAndResumeAnnounceThemselvesEvenWhenRepeated) {
    startTake();
    run(model->pauseCapture());
    // A repeated pause is neither dropped nor taken as a toggle: it is sent and announced again,
    // and the flag stays up.
    run(model->pauseCapture());
    EXPECT_TRUE(model->isPaused.get());
    run(model->resumeCapture());
    EXPECT_FALSE(model->isPaused.get());
    EXPECT_EQ(transportEvents(), (std::vector<std::string>{"paused", "paused", "resumed"}));
    EXPECT_EQ(controller->count("pauseRecording"), 2u);
}

TEST_F(WidgetViewModelStopTests, ARestartAnnouncesItselfAndRestartsTheTakesAge) {
    // Ten seconds make the last check meaningful: if the restart kept the old start, the stop
    // below would see 11 s and keep the take.
    startTake(10s);
    run(model->pauseCapture());
    controller->restartGate.close();
    auto restart = begin(model->restartCapture());
    auto refused = begin(model->restartCapture());
    EXPECT_TRUE(refused.isDone()); // a second restart returns at once
    EXPECT_TRUE(model->isRestarting.get());
    controller->restartGate.open();
    executor.runUntilIdle();
    ASSERT_TRUE(restart.isDone());
    restart.get();

    // The refused restart announces nothing, and the pause ends with "live" rather than "resumed".
    EXPECT_EQ(transportEvents(), (std::vector<std::string>{"paused", "restarting", "live"}));
    EXPECT_EQ(controller->count("restartRecording"), 1u);
    EXPECT_FALSE(model->isPaused.get());
    EXPECT_FALSE(model->isRestarting.get());
    EXPECT_EQ(model->recordingStartedAt.get(), clock.wallNow());

    advance(1s);
    run(model->stopCapture()); // one second after the restart: a cancel
    EXPECT_EQ(controller->count("cancelRecording"), 1u);
    EXPECT_EQ(controller->count("stopRecording"), 0u);
}

TEST_F(WidgetViewModelStopTests, AFailedRestartHandsOnItsErrorAndLeavesTheTakeAsItWas) {
    startTake(10s);
    run(model->pauseCapture());
    const auto startedAt = model->recordingStartedAt.get();
    controller->restartFailure = std::make_exception_ptr(std::runtime_error("no stream"));
    EXPECT_THROW(run(model->restartCapture()), std::runtime_error);
    EXPECT_EQ(transportEvents(), (std::vector<std::string>{"paused", "restarting"}));
    EXPECT_FALSE(model->isRestarting.get());
    // The pause may be cleared only once the controller has restarted; clearing it beforehand
    // would lose it on this failure.
    EXPECT_TRUE(model->isPaused.get());
    EXPECT_EQ(model->recordingStartedAt.get(), startedAt);
}

TEST_F(WidgetViewModelStopTests, ResetToIdleAsksTheControllerForNothing) {
    startTake();
    run(model->pauseCapture());
    controller->calls.clear();
    run(model->resetToIdle());
    EXPECT_TRUE(controller->calls.empty());
    EXPECT_EQ(state->sessionState(), SessionState::idle());
    EXPECT_FALSE(model->isPaused.get());
    EXPECT_EQ(picker->calls.back(), "closeSelectOverlays");
}

} // namespace
} // namespace qv::viewmodel_test
