#pragma once

#include "core/upload/UploadTracker.h"
#include "platform/base/Locked.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qv {

/// The set of parts (normalised paths) whose upload task is running.
using UploadsInFlight = Locked<std::set<std::string>>;

/// One counted upload in flight: the part's place in the in-flight set and its UploadTracker ticket. Taken
/// before the upload task is created and given back exactly once, when the task ends on whatever path
/// (release() or destruction): first the part leaves the in-flight set, then the count is decremented, so the
/// loop that the decrement wakes may offer the part again.
class UploadSlot {
public:
    /// A slot for the part, or none when an upload of that part is already in flight (nothing is counted
    /// then).
    static std::optional<UploadSlot> claim(std::shared_ptr<UploadsInFlight> inFlight, UploadTracker& tracker,
                                           std::string normalizedPath) {
        const bool inserted =
            inFlight->withLock([&](auto& set) { return set.insert(normalizedPath).second; });
        if (!inserted) {
            return std::nullopt;
        }
        return UploadSlot(std::move(inFlight), tracker.increment(), std::move(normalizedPath));
    }

    UploadSlot(UploadSlot&& other) noexcept = default;
    UploadSlot& operator=(UploadSlot&&) = delete;
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;
    ~UploadSlot() { release(); }

    void release() {
        if (auto inFlight = std::exchange(inFlight_, nullptr)) {
            inFlight->withLock([&](auto& set) { set.erase(path_); });
        }
        ticket_.release();
    }

    const std::string& path() const noexcept { return path_; }

private:
    UploadSlot(std::shared_ptr<UploadsInFlight> inFlight, UploadTracker::Ticket ticket, std::string path)
        : inFlight_(std::move(inFlight)), ticket_(std::move(ticket)), path_(std::move(path)) {}

    std::shared_ptr<UploadsInFlight> inFlight_;
    UploadTracker::Ticket ticket_;
    std::string path_;
};

} // namespace qv
