#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace qv {

// A value guarded by its own (non-recursive) mutex. Every access goes through withLock(), which runs a
// function with the lock held, or through get()/set() for whole-value copies. Never hold the lock across a
// co_await and never call back into the same Locked<T> from inside withLock() (that deadlocks).
//
//   Locked<std::map<std::string, int>> counts;
//   counts.withLock([&](auto& m) { ++m["a"]; });
//   auto snapshot = counts.get();
template <class T> class Locked {
public:
    Locked() requires std::is_default_constructible_v<T>
    = default;
    template <class... Args>
    explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Locked(T value) : value_(std::move(value)) {}

    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Runs fn(T&) with the lock held and returns its result.
    template <class Fn> decltype(auto) withLock(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }
    // Runs fn(const T&) with the lock held and returns its result.
    template <class Fn> decltype(auto) withLock(Fn&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(static_cast<const T&>(value_));
    }

    // A copy of the value.
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    // Replaces the value.
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Replaces the value and returns the previous one.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

} // namespace qv
