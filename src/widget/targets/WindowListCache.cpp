/*
 * Keeps one process-wide window list and brings single entries to its front on request.
 */
#include "widget/targets/WindowListCache.h"

#include <algorithm>

namespace qv {

WindowListCache& WindowListCache::shared() {
    static WindowListCache cache;
    return cache;
}

bool WindowListCache::moveToFront(std::uint32_t windowID) {
    if (!cachedWindowList_ || cachedWindowList_->empty()) {
        return false;
    }
    auto& list = *cachedWindowList_;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const Window& w) { return w.windowID == windowID; });
    if (found == list.end()) {
        return false;
    }
    // The rotation stops at the match: with C found, A B C D becomes C A B D.
    std::rotate(list.begin(), found, found + 1);
    return true;
}

} // namespace qv
