#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace qv {

struct Executor;

namespace detail {
/// What an ExecutorRef reaches its executor through; the executor clears it when it retires.
struct ExecutorLine {
    explicit ExecutorLine(Executor* target) : executor(target) {}
    std::mutex mutex;
    Executor* executor;
};
} // namespace detail

/// A handle on an executor for work that may outlive it: timer callbacks, threads, long-lived objects. post()
/// reaches the executor while it lives and drops the work (returning false) once it has retired, or when the
/// executor refuses it (see Executor::tryPost). Copyable and thread-safe; an empty ref drops everything.
class ExecutorRef {
public:
    ExecutorRef() = default;
    bool post(std::function<void()> fn) const;

private:
    friend struct Executor;
    explicit ExecutorRef(std::shared_ptr<detail::ExecutorLine> line) : line_(std::move(line)) {}
    std::shared_ptr<detail::ExecutorLine> line_;
};

/// Something that runs posted work. Implementations: ThreadPool, SerialExecutor, SerialQueue, ManualExecutor
/// and the app's main-loop executor.
///
/// Contract:
/// - post() is thread-safe and never runs `fn` inline: it queues it and returns.
/// - While running posted work, an executor marks the running thread with an ExecutorScope, so
///   currentExecutor() names it (or the object it posts through, see isCurrent). The kit relies on that to
///   resume coroutines where they were suspended.
/// - Work still queued when an executor is destroyed is dropped; a coroutine waiting to resume there never
///   resumes. Keep executors alive as long as the tasks that run on them; what cannot be sure of that posts
///   through ref().
struct Executor {
    Executor() = default;
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    virtual ~Executor();
    virtual void post(std::function<void()> fn) = 0;

    /// Like post(), and tells whether the work was taken. An executor that can stop taking work while it
    /// still exists (the Qt main-loop executor once its event loop's object is gone, a strand's inner state
    /// once the strand ended) drops it and answers false; by default the work is posted and the answer is
    /// true.
    virtual bool tryPost(std::function<void()> fn) {
        post(std::move(fn));
        return true;
    }

    /// Like tryPost(), for work that must not be lost without a word (a task waiting to resume there): should
    /// the executor take `fn` and later drop it unrun (the Qt main-loop executor when its event loop's object
    /// goes with the job still queued), it calls `dropped` instead, on the thread that drops it. By default,
    /// and in executors that drop work only as their contracts say (at their destruction), `fn` is taken as
    /// by tryPost() and `dropped` is never called.
    virtual bool tryPostWithDropHandler(std::function<void()> fn, std::function<void()> dropped) {
        (void)dropped;
        return tryPost(std::move(fn));
    }

    /// A handle that stays safe to post through after this executor is destroyed.
    ExecutorRef ref() const { return ExecutorRef(line_); }

    /// True when the calling thread is currently running work of this executor. An executor whose jobs run
    /// under an inner object that outlives it (a strand, a serial queue: what a job posts to after its
    /// executor was destroyed must not reach freed memory) compares currentExecutor() with that object
    /// instead.
    virtual bool isCurrent() const noexcept;

protected:
    /// Cuts every ref off: once it returns, no post() through a ref runs or will reach this executor. An
    /// executor calls it first in its destructor, before its own state goes (the base destructor is too late
    /// for that, and only calls it again).
    void retire() noexcept;

private:
    std::shared_ptr<detail::ExecutorLine> line_ = std::make_shared<detail::ExecutorLine>(this);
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
