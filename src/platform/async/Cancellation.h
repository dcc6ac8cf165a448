#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

/// Thrown where a cancelled task notices its cancellation: checkCancelled(), sleepFor(), AsyncStream::next(),
/// a cancelled race loser. Code that catches it should clean up and let it propagate.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("task cancelled") {}
    explicit CancellationError(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {

/// Shared cancellation flag with handlers; the state behind CancellationToken.
/// - cancel() is idempotent and thread-safe; it runs every registered handler once, on the cancelling thread,
///   outside any lock of its own. A handler that throws is reported on stderr; the others still run and
///   cancel() does not throw.
/// - A handler added after cancellation runs at once, inline.
/// - removeHandler() guarantees that, once it returns, the handler is not running on another thread and never
///   will. (A handler may remove itself, or others, from inside a handler on the same thread.)
/// - A child state is cancelled with its parent, never the other way round.
class CancellationState : public std::enable_shared_from_this<CancellationState> {
public:
    CancellationState() = default;
    ~CancellationState();
    CancellationState(const CancellationState&) = delete;
    CancellationState& operator=(const CancellationState&) = delete;

    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    void cancel();
    /// Returns an id for removeHandler, or 0 when the state was already cancelled and `fn` has run.
    std::uint64_t addHandler(std::function<void()> fn);
    void removeHandler(std::uint64_t id);

    /// A new state cancelled whenever `parent` (which may be null) is.
    static std::shared_ptr<CancellationState> makeChild(const std::shared_ptr<CancellationState>& parent);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable handlerDone_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> handlers_;
    std::uint64_t nextId_ = 1;
    std::uint64_t runningId_ = 0;
    std::thread::id runningThread_;
    std::shared_ptr<CancellationState> parent_;
    std::uint64_t parentHandler_ = 0;
};

/// The cancellation state of the task the calling thread is running (null outside any task). Maintained by
/// the kit on every resume of a task.
CancellationState* currentTaskState() noexcept;
void setCurrentTaskState(CancellationState* state) noexcept;

} // namespace detail

class CancellationRegistration;

/// A handle on a cancellation state. Copies share the state. Every task carries one: a task awaited inside
/// another shares its parent's, the children of race/whenAll get a child token (cancelled with the parent,
/// cancellable alone), spawn and detach start a fresh root.
class CancellationToken {
public:
    /// A fresh, uncancelled root token.
    CancellationToken();
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state);

    bool isCancelled() const noexcept { return state_->isCancelled(); }
    void cancel() const { state_->cancel(); }
    /// A token cancelled with this one but cancellable on its own.
    CancellationToken makeChild() const;
    /// Runs `fn` once on cancellation (at once, inline, when already cancelled) until the registration ends.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> fn) const;

    const std::shared_ptr<detail::CancellationState>& state() const noexcept { return state_; }

private:
    std::shared_ptr<detail::CancellationState> state_;
};

/// Keeps a cancellation handler registered; destruction (or reset()) unregisters it and waits for a run of it
/// in progress on another thread.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id) noexcept
        : state_(std::move(state)), id_(id) {}
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    ~CancellationRegistration() { reset(); }
    void reset();

private:
    std::shared_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

/// The token of the task the calling thread is running; outside a task, a fresh token nobody cancels.
CancellationToken currentCancellationToken();

/// True when the task the calling thread is running has been cancelled (false outside a task).
bool isCancelled() noexcept;

/// Throws CancellationError when the current task has been cancelled.
void checkCancelled();

} // namespace qv
