#pragma once

#include "platform/async/Task.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

/// The upload engine's hook that the upload queue awaits before the database write of a manual retry: it
/// clears the engine's stale network state (time-out count, running transfers, cached upload policies,
/// active-upload count). It holds the engine weakly and does nothing once the engine is gone; it never
/// throws. An empty function means no engine is attached.
using BeforeRetryHook = std::function<Task<void>()>;

/// An ordered record of calls shared between a test's doubles and its own steps ("onBeforeRetry", "write",
/// ...), so a test can check the order in which they happened. Thread-safe.
class CallLog {
public:
    void append(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

/// Test double of the upload engine's hook. hook() returns a BeforeRetryHook that, like the engine's, holds
/// this double weakly: while the double lives each call appends "onBeforeRetry" to the call log and counts;
/// once the double is gone the hook does nothing.
class FakeBeforeRetryHook : public std::enable_shared_from_this<FakeBeforeRetryHook> {
public:
    static std::shared_ptr<FakeBeforeRetryHook>
    make(std::shared_ptr<CallLog> log = std::make_shared<CallLog>()) {
        return std::shared_ptr<FakeBeforeRetryHook>(new FakeBeforeRetryHook(std::move(log)));
    }

    BeforeRetryHook hook() {
        // The coroutine takes the weak reference by value: a capturing coroutine lambda would dangle once the
        // std::function holding it is gone.
        return [weak = weak_from_this()] {
            return run(weak);
        };
    }

    int callCount() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    const std::shared_ptr<CallLog>& log() const { return log_; }

private:
    static Task<void> run(std::weak_ptr<FakeBeforeRetryHook> weak) {
        if (auto self = weak.lock()) {
            self->log_->append("onBeforeRetry");
            std::lock_guard lock(self->mutex_);
            ++self->calls_;
        }
        co_return;
    }

    explicit FakeBeforeRetryHook(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

    std::shared_ptr<CallLog> log_;
    mutable std::mutex mutex_;
    int calls_ = 0;
};

} // namespace qv
