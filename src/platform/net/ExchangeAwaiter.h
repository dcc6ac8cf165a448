#pragma once

#include <atomic>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/async/Cancellation.h"
#include "platform/async/Executor.h"
#include "platform/async/Task.h"
#include "platform/net/HttpTypes.h"

namespace qv::detail {

// The meeting point of a coroutine awaiting an HTTP exchange and the thread that completes the exchange.
// complete() may be called from any thread, at most once; it resumes the awaiting coroutine on the executor
// it was suspended on (the kit's rule: the shared pool when it ran on none, so the transfer thread never runs
// the caller's code).
class Exchange {
public:
    using Outcome = std::variant<HttpResult, Error>;

    void complete(Outcome outcome) {
        {
            std::lock_guard lock(mutex_);
            if (outcome_) {
                return;
            }
            outcome_ = std::move(outcome);
        }
        if (arrived_.exchange(true)) {
            resumeOn(executor_, handle_);
        }
    }

    bool isComplete() const {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }

private:
    friend class ExchangeAwaiter;

    mutable std::mutex mutex_;
    std::optional<Outcome> outcome_;
    // The awaiter and the completion each set this once; the second to arrive resumes the coroutine.
    std::atomic<bool> arrived_{false};
    std::coroutine_handle<> handle_;
    Executor* executor_ = nullptr;
};

// Awaits one exchange: start(exchange) begins the work, cancel() asks it to end early (it must then complete
// the exchange with the URL loading system's cancellation error). Cancelling the awaiting task calls
// cancel(). A task already cancelled when it arrives here starts nothing and gets the cancellation error at
// once. Without a cancel function the exchange ignores cancellation.
class ExchangeAwaiter {
public:
    ExchangeAwaiter(std::function<void(std::shared_ptr<Exchange>)> start, std::function<void()> cancel,
                    std::string url)
        : start_(std::move(start)), cancel_(std::move(cancel)), url_(std::move(url)) {}

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> handle) {
        if (cancel_ && isCancelled()) {
            exchange_->outcome_ = URLError::make(URLError::cancelled, url_);
            return false;
        }
        exchange_->handle_ = handle;
        exchange_->executor_ = currentExecutor();
        start_(exchange_);
        if (cancel_) {
            registration_ = currentCancellationToken().onCancel(cancel_);
        }
        return !exchange_->arrived_.exchange(true);
    }

    HttpResult await_resume() {
        registration_.reset();
        Exchange::Outcome outcome = [&] {
            std::lock_guard lock(exchange_->mutex_);
            return std::move(*exchange_->outcome_);
        }();
        if (auto* error = std::get_if<Error>(&outcome)) {
            throw *error;
        }
        return std::move(std::get<HttpResult>(outcome));
    }

private:
    std::function<void(std::shared_ptr<Exchange>)> start_;
    std::function<void()> cancel_;
    std::string url_;
    std::shared_ptr<Exchange> exchange_ = std::make_shared<Exchange>();
    CancellationRegistration registration_;
};

} // namespace qv::detail
