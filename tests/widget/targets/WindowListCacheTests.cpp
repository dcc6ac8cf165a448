/*
 * Checks that moving a window to the front of the cached list shifts only that window, and that an
 * id not in the list, or a missing or empty list, is refused without changing anything.
 */
#include "widget/targets/WindowListCache.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Needs a cached list: value() throws std::bad_optional_access when there is none, so callers set
// one first.
std::vector<std::uint32_t> order(const WindowListCache& cache) {
    std::vector<std::uint32_t> ids;
    for (const Window& w : cache.cachedWindowList().value()) {
        ids.push_back(w.windowID);
    }
    return ids;
}

TEST(WindowListCache, MoveToFrontKeepsTheOthersInOrderAndRefusesWhatIsNotListed) {
    WindowListCache cache;
    EXPECT_FALSE(cache.moveToFront(1));
    cache.setCachedWindowList(std::vector<Window>{});
    EXPECT_FALSE(cache.moveToFront(1));

    std::vector<Window> list(4);
    for (std::uint32_t i = 0; i < 4; ++i) {
        list[i].windowID = i + 1;
    }
    cache.setCachedWindowList(list);
    EXPECT_TRUE(cache.moveToFront(3));
    EXPECT_EQ(order(cache), (std::vector<std::uint32_t>{3, 1, 2, 4}));
    EXPECT_FALSE(cache.moveToFront(9));
    EXPECT_EQ(order(cache), (std::vector<std::uint32_t>{3, 1, 2, 4}));
    EXPECT_TRUE(cache.moveToFront(3));
    EXPECT_EQ(order(cache), (std::vector<std::uint32_t>{3, 1, 2, 4}));

    cache.setCachedWindowList(std::nullopt);
    EXPECT_FALSE(cache.cachedWindowList().has_value());
}

} // namespace
} // namespace qv
