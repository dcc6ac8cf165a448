/*
 * Lets one caller claim a teardown and others wait for its completion. The flags and the waiter
 * list are read and changed after a hop to executor_, which keeps them consistent. The flags go
 * from unclaimed to claimed to completed and are not reset.
 */
#include "widget/session/RecordingManagerState.h"

#include "platform/async/Hop.h"

namespace qv {

// The methods call shared_from_this, which needs an object already owned by a shared_ptr, as made
// here.
std::shared_ptr<RecordingManagerState> RecordingManagerState::make(Executor& underlying) {
    return std::shared_ptr<RecordingManagerState>(new RecordingManagerState(underlying));
}

RecordingManagerState::RecordingManagerState(Executor& underlying)
    : executor_(underlying, "build.tarsel.Quorvia.RecordingManagerState") {}

Task<bool> RecordingManagerState::claimTeardown() {
    auto self = shared_from_this();
    co_await hop(executor_);
    if (teardownStarted_) {
        co_return false;
    }
    teardownStarted_ = true;
    co_return true;
}

Task<void> RecordingManagerState::markTeardownCompleted() {
    auto self = shared_from_this();
    co_await hop(executor_);
    // Completion counts once, and only after a claim; without one the waiters stay queued.
    if (!teardownStarted_ || teardownCompleted_) {
        co_return;
    }
    teardownCompleted_ = true;
    auto waiters = std::move(teardownWaiters_);
    teardownWaiters_.clear();
    for (auto& waiter : waiters) {
        waiter.resume();
    }
}

Task<bool> RecordingManagerState::teardownStarted() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_return teardownStarted_;
}

Task<bool> RecordingManagerState::teardownCompleted() {
    auto self = shared_from_this();
    co_await hop(executor_);
    co_return teardownCompleted_;
}

Task<void> RecordingManagerState::waitForTeardown() {
    auto self = shared_from_this();
    co_await hop(executor_);
    // No later call would resume a waiter queued after completion, so it returns at once.
    if (teardownCompleted_) {
        co_return;
    }
    auto enqueue = [this](Continuation<void> continuation) {
        teardownWaiters_.push_back(std::move(continuation));
    };
    co_await withContinuation<void>(enqueue, "RecordingManagerState.waitForTeardown");
}

} // namespace qv
