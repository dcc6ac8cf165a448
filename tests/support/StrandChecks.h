#pragma once

// For the death tests of the strand checks: state that an actor keeps on its strand (or a recorder on its
// writer queue) reached from outside it stops a debug build. The checks are asserts, compiled out of release
// builds, where those tests skip.

#include "platform/async/Executor.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#ifdef NDEBUG
#define QV_SKIP_WITHOUT_STRAND_CHECKS() GTEST_SKIP() << "the strand checks are compiled out of release builds"
#else
#define QV_SKIP_WITHOUT_STRAND_CHECKS() static_cast<void>(0)
#endif

namespace qv::test {

/// An executor that breaks the executors' rule: it runs its work on the calling thread without marking it as
/// its own, so an object handed it as its strand is reached from outside its strand.
class UnmarkedExecutor final : public Executor {
public:
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
    }
    /// Runs the queued jobs, and those they queue, on the calling thread.
    void runUntilIdle() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

} // namespace qv::test
