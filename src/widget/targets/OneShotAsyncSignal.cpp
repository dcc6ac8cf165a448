/*
 * Lets one coroutine sleep until another party fires or cancels the signal. The mutex guards both
 * flags and the stored continuation; whoever opens the signal takes the continuation out under the
 * lock and resumes it afterwards.
 */
#include "widget/targets/OneShotAsyncSignal.h"

#include "platform/async/Combinators.h"

namespace qv {

std::shared_ptr<OneShotAsyncSignal> OneShotAsyncSignal::make() {
    return std::shared_ptr<OneShotAsyncSignal>(new OneShotAsyncSignal());
}

Task<void> OneShotAsyncSignal::wait() {
    std::weak_ptr<OneShotAsyncSignal> weak = weak_from_this();
    std::function<void()> onCancel = [weak] {
        if (auto self = weak.lock()) {
            self->cancel();
        }
    };
    Task<void> suspension = suspend();
    co_await withCancellationHandler(std::move(suspension), std::move(onCancel));
}

Task<void> OneShotAsyncSignal::suspend() {
    auto self = shared_from_this();
    auto install = [self](Continuation<void> continuation) {
        std::unique_lock lock(self->mutex_);
        // Checking the flags and storing the continuation under one lock means a fire() just
        // before the wait is not missed.
        if (!self->fired_ && !self->cancelled_) {
            self->continuation_ = std::move(continuation);
            return;
        }
        // Resuming may run code that calls back into this signal, and the mutex is not recursive,
        // so it is released first.
        lock.unlock();
        continuation.resume();
    };
    Task<void> suspension = withContinuation<void>(std::move(install), "OneShotAsyncSignal.wait()");
    co_await std::move(suspension);
}

void OneShotAsyncSignal::fire() {
    std::optional<Continuation<void>> waiter;
    {
        std::lock_guard lock(mutex_);
        if (fired_) {
            return;
        }
        fired_ = true;
        waiter.swap(continuation_);
    }
    if (waiter) {
        waiter->resume();
    }
}

void OneShotAsyncSignal::cancel() {
    std::optional<Continuation<void>> waiter;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        // The swap leaves the member empty, so a fire() and a cancel() that meet cannot both
        // resume the same waiter.
        waiter.swap(continuation_);
    }
    if (waiter) {
        waiter->resume();
    }
}

bool OneShotAsyncSignal::isFired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

} // namespace qv
