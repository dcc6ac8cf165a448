#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/Continuation.h"
#include "platform/async/Task.h"

namespace qv {

/// A latch one task opens and another awaits: wait() returns once the signal was fired or cancelled (at once
/// when it already was); cancelling the waiting task cancels the signal. One waiter at a time. Held in a
/// std::shared_ptr (make()), so a waiter and a late fire() can never outlive it.
class OneShotAsyncSignal : public std::enable_shared_from_this<OneShotAsyncSignal> {
public:
    static std::shared_ptr<OneShotAsyncSignal> make();

    Task<void> wait();
    /// Opens the signal; a second fire has no effect.
    void fire();
    /// Opens the signal for good.
    void cancel();

    bool isFired() const;

private:
    OneShotAsyncSignal() = default;
    Task<void> suspend();

    mutable std::mutex mutex_;
    bool fired_ = false;
    bool cancelled_ = false;
    std::optional<Continuation<void>> continuation_;
};

} // namespace qv
