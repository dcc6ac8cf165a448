/*
 * Tracks the markers being created in a mutex-guarded set; one insertion both tests and claims a
 * key, so of two concurrent callers just one gets true.
 */
#include "core/upload/FinalJsonCreationTracker.h"

namespace qv {

Task<bool> FinalJsonCreationTracker::tryBegin(std::string uuid, std::string type) {
    std::lock_guard lock(mutex_);
    co_return inProgress_.insert(key(uuid, type)).second;
}

Task<void> FinalJsonCreationTracker::finish(std::string uuid, std::string type) {
    std::lock_guard lock(mutex_);
    inProgress_.erase(key(uuid, type));
    co_return;
}

std::set<std::string> FinalJsonCreationTracker::inProgress() const {
    std::lock_guard lock(mutex_);
    return inProgress_;
}

} // namespace qv
