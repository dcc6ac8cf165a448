#pragma once

#include "platform/async/AsyncStream.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/async/ThreadPool.h"

#include <functional>
#include <string>

namespace qv {

/// A serial asynchronous job runner: an unbounded stream of jobs drained by one task. A recorder hands each
/// finished segment to its worker as a job, and the disk writer hands each upload-row registration to its
/// own, so slow disk or database work never runs on the capture or encoder queues and jobs complete strictly
/// in the order they were handed over.
///
/// Contract
/// - enqueue() may be called from any thread; it never blocks and never fails. Jobs run one at a time, in
///   enqueue order, each to its end (including everything it awaits) before the next starts. A job handles
///   its own failures; an exception escaping it is swallowed so the worker keeps going.
/// - waitUntilIdle() returns once every job enqueued before the call has completed.
/// - finish() drains the worker, then closes it: a job enqueued afterwards is dropped without running, and
///   waitUntilIdle() on a closed worker returns at once.
/// - Destroying the worker closes its stream too, but the jobs already queued still run to their end on the
///   drain task, which nobody waits for.
class SegmentWorker {
public:
    using Job = std::function<Task<void>()>;

    /// `label` names the worker in diagnostics; the drain task runs on `executor`.
    explicit SegmentWorker(std::string label, Executor& executor = ThreadPool::shared());
    ~SegmentWorker();
    SegmentWorker(const SegmentWorker&) = delete;
    SegmentWorker& operator=(const SegmentWorker&) = delete;

    const std::string& label() const noexcept { return label_; }

    void enqueue(Job job);
    Task<void> waitUntilIdle();
    Task<void> finish();

private:
    static Task<void> drain(AsyncStream<Job> jobs, std::string label);

    std::string label_;
    AsyncStream<Job> jobs_;
    TaskHandle<void> drainTask_;
};

} // namespace qv
