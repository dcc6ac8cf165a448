#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/async/Executor.h"

namespace qv {

/// An executor driven by hand, for deterministic tests (and the main executor of tests).
///
/// Contract:
/// - post() (thread-safe) only queues; nothing runs until runOne()/runUntilIdle() is called, on the calling
///   thread.
/// - Jobs run one at a time in posting order; jobs posted while running are run by the same runUntilIdle()
///   call.
/// - An exception escaping a job propagates out of runOne()/runUntilIdle() (the job is gone; the rest stays
///   queued), so a failing test sees it.
/// - Jobs still queued at destruction are dropped: a task waiting there never finishes and its frame is
/// leaked
///   (LeakSanitizer reports it). Run tests' tasks to their end, or cancel them and run the executor.
class ManualExecutor : public Executor {
public:
    ManualExecutor() = default;
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    void post(std::function<void()> fn) override;

    /// Runs the oldest queued job; false when there was none.
    bool runOne();
    /// Runs jobs until the queue is empty; returns how many ran.
    std::size_t runUntilIdle();
    /// Number of queued jobs.
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

} // namespace qv
