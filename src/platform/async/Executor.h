#pragma once

#include <functional>

namespace qv {

/// Something that runs posted work. Implementations: ThreadPool, SerialExecutor, SerialQueue, ManualExecutor
/// and the app's main-loop executor.
///
/// Contract:
/// - post() is thread-safe and never runs `fn` inline: it queues it and returns.
/// - While running posted work, an executor marks the running thread with an ExecutorScope, so
///   currentExecutor() names it (or the object it posts through, see isCurrent). The kit relies on that to
///   resume coroutines where they were suspended.
/// - Work still queued when an executor is destroyed is dropped; a coroutine waiting to resume there never
///   resumes. Keep executors alive as long as the tasks that run on them.
struct Executor {
    virtual ~Executor() = default;
    virtual void post(std::function<void()> fn) = 0;

    /// True when the calling thread is currently running work of this executor. An executor whose jobs run
    /// under an inner object that outlives it (a strand, a serial queue: what a job posts to after its
    /// executor was destroyed must not reach freed memory) compares currentExecutor() with that object
    /// instead.
    virtual bool isCurrent() const noexcept;
};

/// The executor whose work the calling thread is running, or nullptr (a plain thread, a test body).
Executor* currentExecutor() noexcept;

/// Marks the calling thread as running work of `executor` (which may be null) for the scope's life and clears
/// the current task context; restores both on destruction. Executors put one around every job they run; a
/// custom executor (the Qt main loop) does the same, or keeps one alive for the life of its thread.
class ExecutorScope {
public:
    explicit ExecutorScope(Executor* executor) noexcept;
    ~ExecutorScope();
    ExecutorScope(const ExecutorScope&) = delete;
    ExecutorScope& operator=(const ExecutorScope&) = delete;

private:
    Executor* previousExecutor_;
    void* previousTask_;
};

} // namespace qv
