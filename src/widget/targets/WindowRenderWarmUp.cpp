/*
 * Races a detached screenshot against a time limit. The screenshot's task fires a one-shot signal
 * when it ends, and the caller gets true only if the limit's side of the race finishes first.
 */
#include "widget/targets/WindowRenderWarmUp.h"

#include "platform/async/Combinators.h"
#include "platform/async/Sleep.h"
#include "platform/async/Spawn.h"
#include "platform/base/Error.h"
#include "widget/targets/OneShotAsyncSignal.h"

namespace qv {

namespace {

Task<bool> waitForSignal(std::shared_ptr<OneShotAsyncSignal> signal) {
    co_await signal->wait();
    co_return false;
}

// A cancelled sleep ends here with a value, so cancellation does not leave this task as an
// exception.
Task<bool> timeLimit(Clock* clock) {
    try {
        co_await sleepFor(*clock, kWindowRenderWarmUpLimit);
    } catch (const CancellationError&) {
    }
    co_return true;
}

} // namespace

Task<bool> windowRenderWarmUp(std::function<Task<void>()> screenshot, Executor& executor, Clock& clock,
                              QuorviaLogger logger) {
    auto signal = OneShotAsyncSignal::make();
    // The captures are copies, since this task can outlast the call that started it.
    detach(executor, [screenshot, signal, logger]() -> Task<void> {
        std::optional<std::string> failure;
        try {
            co_await screenshot();
        } catch (const Error& e) {
            failure = e.domain() + " code=" + std::to_string(e.code()) + " — " + e.description();
        } catch (const std::exception& e) {
            failure = std::string("Error code=0 — ") + e.what();
        }
        if (failure) {
            logger.warning("[ScreenController] Window render warm-up failed: " + *failure);
        }
        // Fired after a logged failure too, so a screenshot that throws early ends the wait
        // without using up the limit.
        signal->fire();
    });
    Task<bool> fired = waitForSignal(signal);
    Task<bool> limit = timeLimit(&clock);
    bool timedOut = co_await race(std::move(fired), std::move(limit));
    if (timedOut) {
        logger.warning("[ScreenController] Window render warm-up timed out after 5s — proceeding without it");
    }
    co_return timedOut;
}

} // namespace qv
