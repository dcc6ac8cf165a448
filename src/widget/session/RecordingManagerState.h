#pragma once

#include "platform/async/Continuation.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Task.h"
#include "platform/async/ThreadPool.h"

#include <memory>
#include <vector>

namespace qv {

/// The teardown record of one take, and the take's identity: two operations belong to the same take only when
/// they hold the same object. An actor, separate from the recording controller, so that claiming and
/// completing a teardown are each one atomic step for every claimant, including operations of older takes.
///
/// Invariant: teardownCompleted implies teardownStarted; each flag goes from false to true at most once.
class RecordingManagerState : public std::enable_shared_from_this<RecordingManagerState> {
public:
    static std::shared_ptr<RecordingManagerState> make(Executor& underlying = ThreadPool::shared());

    /// Sets teardownStarted when it was clear and answers true (the caller owns the teardown); false when an
    /// earlier claim exists.
    Task<bool> claimTeardown();
    /// Sets teardownCompleted once (only after a claim) and resumes every waiter in order; otherwise nothing.
    Task<void> markTeardownCompleted();
    Task<bool> teardownStarted();
    Task<bool> teardownCompleted();
    /// Returns once the teardown has completed (at once when it has).
    Task<void> waitForTeardown();

private:
    explicit RecordingManagerState(Executor& underlying);

    SerialExecutor executor_;
    bool teardownStarted_ = false;
    bool teardownCompleted_ = false;
    std::vector<Continuation<void>> teardownWaiters_;
};

} // namespace qv
