#include "platform/base/ObserverToken.h"

#include <algorithm>

namespace qv::detail {

bool ObserverSlot::enter() {
    std::lock_guard lock(mutex_);
    if (removed_) {
        return false;
    }
    running_.push_back(std::this_thread::get_id());
    return true;
}

void ObserverSlot::leave() {
    std::lock_guard lock(mutex_);
    auto it = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
    if (it != running_.end()) {
        running_.erase(it);
    }
    idle_.notify_all();
}

void ObserverSlot::remove() {
    std::unique_lock lock(mutex_);
    removed_ = true;
    // Wait for calls on other threads; a call on this thread is the caller itself (removal from inside the
    // observer) and must not be waited for.
    auto self = std::this_thread::get_id();
    idle_.wait(lock, [&] {
        return std::all_of(running_.begin(), running_.end(), [&](auto id) { return id == self; });
    });
}

bool ObserverSlot::isRemoved() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

} // namespace qv::detail
