#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

// Ownership of one observer registration (NotificationCenter, Observable). While the token lives the observer
// is called; reset() or destruction removes it. Move-only.
//
// Removal contract, which makes it safe to capture `this` in an observer and reset the token in the
// destructor:
// - After reset() returns, the observer is never called again.
// - If the observer is running on another thread at that moment, reset() waits for that call to finish. So
// never
//   reset a token while holding a lock that the observer itself takes.
// - reset() from inside the observer (on the delivering thread) does not wait; the running call completes and
// no
//   further call starts.
// A token may outlive the centre or observable that issued it; resetting it then does nothing.
class ObserverToken {
public:
    ObserverToken() = default;
    explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
    ObserverToken(ObserverToken&& other) noexcept : remove_(std::exchange(other.remove_, nullptr)) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::exchange(other.remove_, nullptr);
        }
        return *this;
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }

    // Removes the observer (idempotent).
    void reset() {
        if (auto remove = std::exchange(remove_, nullptr)) {
            remove();
        }
    }
    // True while the token still holds a registration.
    explicit operator bool() const noexcept { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

namespace detail {

// The shared state of one registration: tells whether it is still active and tracks calls in flight so that
// removal can wait for them (see ObserverToken). Used by NotificationCenter and Observable.
class ObserverSlot {
public:
    // Marks the call as started; false when the registration is already removed (then do not call).
    bool enter();
    // Marks the call as finished.
    void leave();
    // Removes the registration and waits for calls in flight on other threads.
    void remove();
    bool isRemoved() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool removed_ = false;
    std::vector<std::thread::id> running_;
};

// Calls fn() between enter() and leave() (exception-safe); returns false when the slot was removed.
template <class Fn> bool callIfActive(ObserverSlot& slot, Fn&& fn) {
    if (!slot.enter()) {
        return false;
    }
    struct Leave {
        ObserverSlot& slot;
        ~Leave() { slot.leave(); }
    } leave{slot};
    std::forward<Fn>(fn)();
    return true;
}

} // namespace detail
} // namespace qv
