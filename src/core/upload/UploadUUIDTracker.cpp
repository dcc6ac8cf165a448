/*
 * Keeps a mutex-guarded list of uuids without duplicates. insert() searches and appends under one
 * lock, so of two threads adding the same uuid just one gets true; uuids() returns a copy that
 * later changes leave alone.
 */
#include "core/upload/UploadUUIDTracker.h"

#include <algorithm>

namespace qv {

bool UploadUUIDTracker::insert(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    if (std::find(uuids_.begin(), uuids_.end(), uuid) != uuids_.end()) {
        return false;
    }
    uuids_.push_back(uuid);
    return true;
}

void UploadUUIDTracker::remove(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    std::erase(uuids_, uuid);
}

bool UploadUUIDTracker::contains(const std::string& uuid) const {
    std::lock_guard lock(mutex_);
    return std::find(uuids_.begin(), uuids_.end(), uuid) != uuids_.end();
}

std::vector<std::string> UploadUUIDTracker::uuids() const {
    std::lock_guard lock(mutex_);
    return uuids_;
}

} // namespace qv
