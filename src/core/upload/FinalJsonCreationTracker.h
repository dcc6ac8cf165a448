#pragma once

#include "platform/async/Task.h"

#include <mutex>
#include <set>
#include <string>

namespace qv {

/// Keeps two creations of the same final marker file from overlapping: a creation begins with tryBegin and
/// ends with finish on every path. Keys are "<uuid>:<type>". Memory only; empty at start.
///
/// Every operation is atomic (a short lock, no suspension, safe from any thread); they are awaitable so
/// callers treat the tracker like the actor it stands for.
class FinalJsonCreationTracker {
public:
    FinalJsonCreationTracker() = default;
    FinalJsonCreationTracker(const FinalJsonCreationTracker&) = delete;
    FinalJsonCreationTracker& operator=(const FinalJsonCreationTracker&) = delete;

    /// False when a creation of this marker is under way; otherwise marks it under way and returns true.
    Task<bool> tryBegin(std::string uuid, std::string type);
    /// Ends the creation of this marker (no effect when none is under way).
    Task<void> finish(std::string uuid, std::string type);

    /// The keys under way (diagnostics and tests).
    std::set<std::string> inProgress() const;

private:
    static std::string key(const std::string& uuid, const std::string& type) { return uuid + ":" + type; }

    mutable std::mutex mutex_;
    std::set<std::string> inProgress_;
};

} // namespace qv
