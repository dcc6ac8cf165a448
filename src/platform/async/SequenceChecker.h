#pragma once

#include <source_location>

#include "platform/async/Executor.h"

namespace qv {

namespace detail {
[[noreturn]] void sequenceCheckFailed(const std::source_location& caller) noexcept;
}

/// Binds an object's state to the one executor that may touch it: its strand, its writer queue, the main
/// executor. The object keeps a checker next to that state, bound to that executor, and calls check()
/// wherever it touches it. In debug builds a check from anywhere else stops the process, naming the caller;
/// release builds compile it out. Bound for life: the executor must outlive the checker.
class SequenceChecker {
public:
    explicit SequenceChecker(const Executor& executor) noexcept : executor_(&executor) {}
    SequenceChecker(const SequenceChecker&) = delete;
    SequenceChecker& operator=(const SequenceChecker&) = delete;

    /// True when the calling thread is running work of the bound executor.
    bool isCurrent() const noexcept { return executor_->isCurrent(); }

    void check(std::source_location caller = std::source_location::current()) const noexcept {
#ifndef NDEBUG
        if (!isCurrent()) {
            detail::sequenceCheckFailed(caller);
        }
#else
        static_cast<void>(caller);
#endif
    }

private:
    const Executor* executor_;
};

} // namespace qv
