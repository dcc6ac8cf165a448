/*
 * Keeps a cancelled flag and a list of handlers in one shared state, and runs the registered
 * handlers one by one when cancel() first sets the flag. Tokens and registrations are handles on
 * that state; resetting a registration removes its handler. A mutex guards the list and the id of
 * the running handler, but is released while a handler runs. A child state registers a handler
 * with its parent, so cancellation passes from parent to child and not back.
 */
#include "platform/async/Cancellation.h"

#include "platform/async/Report.h"

namespace qv {
namespace detail {

// Keeps a long-lived parent from collecting handlers of dead children. The id is 0 if the parent
// was already cancelled.
CancellationState::~CancellationState() {
    if (parent_ && parentHandler_ != 0) {
        parent_->removeHandler(parentHandler_);
    }
}

void CancellationState::cancel() {
    std::unique_lock lock(mutex_);
    // Set under the lock, so a concurrent addHandler() either gets into the list drained below or
    // sees the flag. A second cancel() returns at once, even while handlers still run.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // One handler at a time, outside the lock, so a handler may add or remove handlers of this state. A
    // throwing handler is reported and the rest still run: nobody else will ever run them.
    while (!handlers_.empty()) {
        auto [id, fn] = std::move(handlers_.front());
        handlers_.erase(handlers_.begin());
        runningId_ = id;
        runningThread_ = std::this_thread::get_id();
        lock.unlock();
        try {
            fn();
        } catch (...) {
            detail::reportEscapedException("a cancellation handler", std::current_exception());
        }
        // Destroys the captures before waiters in removeHandler() are told that the handler is
        // done.
        fn = nullptr;
        lock.lock();
        runningId_ = 0;
        handlerDone_.notify_all();
    }
}

std::uint64_t CancellationState::addHandler(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!isCancelled()) {
            const auto id = nextId_++;
            handlers_.emplace_back(id, std::move(fn));
            return id;
        }
    }
    // Already cancelled: the handler runs on the caller's thread, and 0 means there is nothing to
    // remove.
    fn();
    return 0;
}

void CancellationState::removeHandler(std::uint64_t id) {
    if (id == 0) {
        return;
    }
    std::unique_lock lock(mutex_);
    for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
        if (it->first == id) {
            auto fn = std::move(it->second);
            handlers_.erase(it);
            lock.unlock();
            return; // fn is destroyed outside the lock
        }
    }
    // Waits for a handler running on another thread, so its captures may be freed afterwards. On
    // the same thread, waiting would deadlock.
    if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
        handlerDone_.wait(lock, [&] { return runningId_ != id; });
    }
}

std::shared_ptr<CancellationState>
CancellationState::makeChild(const std::shared_ptr<CancellationState>& parent) {
    auto child = std::make_shared<CancellationState>();
    if (parent) {
        child->parent_ = parent;
        // The child owns its parent, so a strong capture would form a cycle.
        std::weak_ptr<CancellationState> weak = child;
        child->parentHandler_ = parent->addHandler([weak] {
            if (auto strong = weak.lock()) {
                strong->cancel();
            }
        });
    }
    return child;
}

} // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state)
    : state_(std::move(state)) {
    if (!state_) {
        state_ = std::make_shared<detail::CancellationState>();
    }
}

CancellationToken CancellationToken::makeChild() const {
    return CancellationToken(detail::CancellationState::makeChild(state_));
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> fn) const {
    const auto id = state_->addHandler(std::move(fn));
    return CancellationRegistration(state_, id);
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        // Drops the old handler before taking over the new one.
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancellationRegistration::reset() {
    if (state_) {
        state_->removeHandler(id_);
        state_.reset();
        id_ = 0;
    }
}

CancellationToken currentCancellationToken() {
    if (auto* state = detail::currentTaskState()) {
        return CancellationToken(state->shared_from_this());
    }
    // Outside a task this is a fresh token, tied to no task's cancellation.
    return CancellationToken();
}

bool isCancelled() noexcept {
    auto* state = detail::currentTaskState();
    return state != nullptr && state->isCancelled();
}

void checkCancelled() {
    if (isCancelled()) {
        throw CancellationError();
    }
}

} // namespace qv
