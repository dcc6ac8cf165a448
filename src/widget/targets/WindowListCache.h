#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/capture/ShareableContent.h"

namespace qv {

/// The on-screen windows, front to back, read once per pick so hover hit-tests do not ask the window system
/// on every pointer move. Main thread only (no lock).
class WindowListCache {
public:
    static WindowListCache& shared();

    const std::optional<std::vector<Window>>& cachedWindowList() const { return cachedWindowList_; }
    /// Stores a freshly read list; none clears it.
    void setCachedWindowList(std::optional<std::vector<Window>> list) { cachedWindowList_ = std::move(list); }

    /// Moves the window's entry to the front, the others keeping their order; false when it is not listed.
    bool moveToFront(std::uint32_t windowID);

private:
    std::optional<std::vector<Window>> cachedWindowList_;
};

} // namespace qv
