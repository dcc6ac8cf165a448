#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/async/Cancellation.h"
#include "platform/async/Task.h"

namespace qv {

/// The error a task awaiting withContinuation receives when every copy of its Continuation was destroyed
/// without a resume: the operation can no longer finish. A CancellationError, so callers treat it as "did not
/// complete".
class ContinuationDroppedError : public CancellationError {
public:
    explicit ContinuationDroppedError(const std::string& label)
        : CancellationError("continuation '" + label + "' was dropped without being resumed") {}
};

/// How many times a Continuation was resumed again after its first resume (each one ignored and reported on
/// stderr). Tests observe it; in a healthy process it stays 0.
std::size_t continuationMisuseCount() noexcept;

namespace detail {

void reportContinuationMisuse(const std::string& label) noexcept;

template <class T> class ContinuationCore {
public:
    ContinuationCore(std::string label, Result<T>* slot, ResumeGate* gate)
        : label_(std::move(label)), slot_(slot), gate_(gate) {}
    ~ContinuationCore() {
        if (claim()) {
            slot_->setError(std::make_exception_ptr(ContinuationDroppedError(label_)));
            gate_->wake();
        }
    }
    ContinuationCore(const ContinuationCore&) = delete;
    ContinuationCore& operator=(const ContinuationCore&) = delete;

    /// True for the first caller only.
    bool claim() noexcept { return !resumed_.exchange(true, std::memory_order_acq_rel); }
    const std::string& label() const noexcept { return label_; }
    Result<T>& slot() noexcept { return *slot_; }
    void wake() { gate_->wake(); }

private:
    std::string label_;
    std::atomic<bool> resumed_{false};
    Result<T>* slot_;
    ResumeGate* gate_;
};

} // namespace detail

/// The resume side of withContinuation: hand it to a callback API and resume it exactly once, from any
/// thread.
///
/// Contract:
/// - Copies share one continuation. The first resume (value or exception) wins and wakes the awaiting task on
///   the executor it awaited on.
/// - A later resume is a programming error that is caught: it is ignored (never a double resume), reported on
///   stderr with the label, and counted in continuationMisuseCount().
/// - When the last copy is destroyed without a resume, the awaiting task is resumed with
///   ContinuationDroppedError rather than left waiting forever.
/// - A continuation ignores cancellation of the awaiting task; combine with withCancellationHandler to resume
///   it with CancellationError on cancel.
template <class T> class Continuation {
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationCore<T>> core) noexcept
        : core_(std::move(core)) {}

    template <class U = T>
    requires(!std::is_void_v<U>) void resume(U value) const {
        if (!core_->claim()) {
            detail::reportContinuationMisuse(core_->label());
            return;
        }
        core_->slot().setValue(std::move(value));
        core_->wake();
    }

    template <class U = T>
    requires std::is_void_v<U>
    void resume() const {
        if (!core_->claim()) {
            detail::reportContinuationMisuse(core_->label());
            return;
        }
        core_->slot().setValue();
        core_->wake();
    }

    /// Resumes by throwing `error` in the awaiting task.
    void resume(std::exception_ptr error) const {
        if (!core_->claim()) {
            detail::reportContinuationMisuse(core_->label());
            return;
        }
        core_->slot().setError(std::move(error));
        core_->wake();
    }

    template <class E> void resumeThrowing(E error) const {
        resume(std::make_exception_ptr(std::move(error)));
    }

    const std::string& label() const noexcept { return core_->label(); }

private:
    std::shared_ptr<detail::ContinuationCore<T>> core_;
};

namespace detail {

template <class T, class F> struct ContinuationAwaiter {
    F* start;
    std::string label;
    Result<T> result;
    ResumeGate gate;

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) {
        gate.prepare(handle, currentExecutor());
        // Our own reference keeps the continuation from counting as dropped while the starter unwinds.
        auto core = std::make_shared<ContinuationCore<T>>(label, &result, &gate);
        try {
            (*start)(Continuation<T>(core));
        } catch (...) {
            if (core->claim()) {
                result.setError(std::current_exception());
                core->wake();
            } else {
                std::fprintf(stderr, "qv: continuation '%s': its starter threw after resuming it; ignored\n",
                             label.c_str());
            }
        }
        core.reset(); // if this was the last copy and nobody resumed, the awaiter gets
                      // ContinuationDroppedError
        return gate.finishSetup();
    }
    T await_resume() { return result.take(); }
};

template <class T, class F> Task<T> withContinuationImpl(F start, std::string label) {
    // A named awaiter: g++ 12 mis-copies some temporaries of a co_await expression into the frame.
    ContinuationAwaiter<T, F> awaiter{&start, std::move(label), {}, {}};
    co_return co_await awaiter;
}

} // namespace detail

/// Suspends the current task and calls `start(Continuation<T>)` (inline, on the awaiting thread); the task
/// resumes with the value or exception the continuation is resumed with. `label` names it in reports
/// ("loadSegmentCache()"). An exception thrown by `start` before it resumed the continuation is rethrown to
/// the awaiter.
template <class T, class F>
requires std::invocable<F&, Continuation<T>> Task<T> withContinuation(F start,
                                                                      std::string label = "continuation") {
    return detail::withContinuationImpl<T>(std::move(start), std::move(label));
}

} // namespace qv
