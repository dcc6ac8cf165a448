#pragma once

#include "platform/async/Task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

/// Told by the project state each time a recorder's start timestamp is set. The recording controller
/// implements it: once every stream the take expects has its timestamp it has the upload engine create the
/// backend recording. The project state relies on no result or effect of the call, and holds its delegate
/// weakly.
class ProjectStateDelegate {
public:
    virtual ~ProjectStateDelegate() = default;
    virtual Task<void> projectStateDidSetTimestamp() = 0;
};

/// Test double: counts calls and lets a test wait until a number of calls has arrived.
class FakeProjectStateDelegate final : public ProjectStateDelegate {
public:
    Task<void> projectStateDidSetTimestamp() override {
        {
            std::lock_guard lock(mutex_);
            ++calls_;
        }
        changed_.notify_all();
        co_return;
    }

    int callCount() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    /// Waits until at least `count` calls arrived or `timeout` passed; returns whether they arrived. A safety
    /// net for calls made from other threads, not a timing assertion.
    bool waitForCalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
};

} // namespace qv
