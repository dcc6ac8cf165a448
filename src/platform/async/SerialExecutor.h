#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/async/Executor.h"

namespace qv {

/// A strand: runs posted work one job at a time, in posting order, on an underlying executor (by default
/// ThreadPool::shared()). The isolation of an actor.
///
/// Contract:
/// - Never two jobs at once; each job sees every effect of the jobs before it (happens-before).
/// - While a job runs, isCurrent() is true, so `co_await hop(strand)` from inside it does not suspend.
///   currentExecutor() then names the strand's inner state, which outlives the strand while a job runs: a
///   job that destroys its own strand may go on, and whatever it posts there afterwards is dropped.
/// - The actor pattern: a class owns a SerialExecutor `executor_`; every method that touches its state starts
///   with `co_await hop(executor_)`. The actor is reentrant at every co_await (another call may run while one
///   waits), so keep invariants true at each await and re-check state after one. Never hold a mutex across a
///   co_await.
/// - The underlying executor must outlive the strand. Jobs still queued when the strand is destroyed are
///   dropped.
/// - After a batch of jobs the strand yields its thread back to the underlying executor, so a busy actor does
///   not monopolise a pool thread.
class SerialExecutor : public Executor {
public:
    explicit SerialExecutor(std::string label = "serial");
    SerialExecutor(Executor& underlying, std::string label = "serial");
    ~SerialExecutor() override;
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> fn) override;
    bool isCurrent() const noexcept override;
    const std::string& label() const noexcept { return label_; }

private:
    struct State;
    static void drain(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
};

} // namespace qv
