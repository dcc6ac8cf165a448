#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qv {

/// Guards the backend recording creation per recording uuid: the creation inserts the uuid before it starts
/// and removes it when it ends, so that at most one creation runs per uuid.
///
/// Every operation is atomic (a short lock, no suspension) and safe from any thread.
class UploadUUIDTracker {
public:
    /// False, changing nothing, when the uuid is already in the list; otherwise appends it and returns true.
    bool insert(const std::string& uuid);
    /// Removes every occurrence of the uuid.
    void remove(const std::string& uuid);
    bool contains(const std::string& uuid) const;
    /// The list, in insertion order.
    std::vector<std::string> uuids() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> uuids_;
};

} // namespace qv
