#pragma once

#include "platform/base/ObserverToken.h"

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv {

// A value whose changes can be observed (the stand-in for observable properties).
//
// - get() returns a copy of the current value; safe from any thread.
// - set(v) stores v and notifies only when v differs from the current value (operator==); it returns whether
// it
//   changed. setAlways(v) stores and notifies unconditionally (for values without a meaningful equality, such
//   as callbacks).
// - Observers are called synchronously on the writer's thread, after the value was stored, with the value
// that
//   writer stored, in registration order. No lock is held during the call, so an observer may read the value,
//   write it (which notifies again, re-entrantly) or reset tokens.
// - observe() returns an RAII token (see ObserverToken for the removal contract); observers are not called
// with the
//   current value on registration.
// Concurrent writers are each notified with their own value; the order in which observers see them is the
// order of the writes' completion, not guaranteed to match the stored value's final state if writes race.
template <class T> class Observable {
public:
    using Observer = std::function<void(const T&)>;

    Observable() requires std::default_initializable<T>
    = default;
    explicit Observable(T initial) : value_(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;
    ~Observable() {
        // Outstanding tokens must not reach back into a destroyed list.
        std::lock_guard lock(state_->mutex);
        state_->alive = false;
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return value_;
    }

    // Stores value and notifies when it differs from the current one. Returns true when it changed.
    bool set(T value) requires std::equality_comparable<T> {
        {
            std::lock_guard lock(state_->mutex);
            if (value_ == value) {
                return false;
            }
            value_ = value;
        }
        notify(value);
        return true;
    }

    // Stores value in every case and notifies only when it differs from the previous one: for values whose
    // equality looks at part of them (a device by its id), an equal write still keeps the new details.
    bool assign(T value) requires std::equality_comparable<T> {
        bool changed = false;
        {
            std::lock_guard lock(state_->mutex);
            changed = !(value_ == value);
            value_ = value;
        }
        if (changed) {
            notify(value);
        }
        return changed;
    }

    // Stores value and notifies, even when equal.
    void setAlways(T value) {
        {
            std::lock_guard lock(state_->mutex);
            value_ = value;
        }
        notify(value);
    }

    [[nodiscard]] ObserverToken observe(Observer observer) {
        auto slot = std::make_shared<detail::ObserverSlot>();
        {
            std::lock_guard lock(state_->mutex);
            state_->entries.push_back(Entry{slot, std::make_shared<Observer>(std::move(observer))});
        }
        return ObserverToken([state = std::weak_ptr<State>(state_), slot] {
            slot->remove();
            if (auto s = state.lock()) {
                std::lock_guard lock(s->mutex);
                if (s->alive) {
                    std::erase_if(s->entries, [&](const Entry& e) { return e.slot == slot; });
                }
            }
        });
    }

    // Number of registered observers (for tests and diagnostics).
    std::size_t observerCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->entries.size();
    }

private:
    struct Entry {
        std::shared_ptr<detail::ObserverSlot> slot;
        std::shared_ptr<Observer> observer;
    };
    struct State {
        std::mutex mutex;
        std::vector<Entry> entries;
        bool alive = true;
    };

    void notify(const T& value) {
        std::vector<Entry> entries;
        {
            std::lock_guard lock(state_->mutex);
            entries = state_->entries;
        }
        for (auto& entry : entries) {
            detail::callIfActive(*entry.slot, [&] { (*entry.observer)(value); });
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
    T value_{};
};

} // namespace qv
