#include "widget/targets/HoverTracking.h"

#include <gtest/gtest.h>

#include "widget/targets/WindowListCache.h"

namespace qv {
namespace {

Window window(std::uint32_t id, Rect frame, std::optional<std::string> title = "title",
              int layer = kNormalWindowLayer, bool onScreen = true) {
    Window w;
    w.windowID = id;
    w.frame = frame;
    w.title = std::move(title);
    w.windowLayer = layer;
    w.isOnScreen = onScreen;
    w.owningApplication = RunningApplication{"org.app" + std::to_string(id), "App", pid_t(100 + id)};
    return w;
}

std::optional<std::uint32_t> idOf(const std::optional<Window>& w) {
    return w ? std::optional<std::uint32_t>(w->windowID) : std::nullopt;
}

TEST(HoverTracking, TheFrontmostEligibleWindowUnderThePointerIsHovered) {
    // 1 covers the left part of 2; 3 is a floating palette, 4 has no title, 5 is not among the candidates (an
    // own window), 6 is listed but off screen.
    const Window w1 = window(1, Rect(0, 0, 500, 500));
    const Window w2 = window(2, Rect(300, 0, 500, 500));
    const Window w3 = window(3, Rect(0, 0, 900, 900), "palette", kFloatingWindowLayer);
    const Window w4 = window(4, Rect(0, 0, 900, 900), "");
    const Window w5 = window(5, Rect(0, 0, 900, 900));
    const Window w6 = window(6, Rect(0, 0, 900, 900), "hidden", kNormalWindowLayer, false);
    const std::vector<Window> candidates = {w2, w1, w3, w4, w6};
    const std::vector<Window> list = {w3, w4, w5, w6, w1, w2};

    struct Case {
        Point point;
        std::optional<std::uint32_t> hovered;
    };
    const Case cases[] = {
        {{400, 100}, 1},            // both contain it: 1 is in front
        {{600, 100}, 2},            // only 2
        {{0, 0}, 1},                // the minimum edges belong to a window
        {{500, 100}, 2},            // the maximum edge of 1 does not
        {{850, 850}, std::nullopt}, // only ineligible windows there
    };
    for (const Case& c : cases) {
        EXPECT_EQ(idOf(hoveredWindow(candidates, list, c.point)), c.hovered) << c.point.x << "," << c.point.y;
    }
    // Without a window list nothing is hovered.
    EXPECT_EQ(idOf(hoveredWindow(candidates, {}, {400, 100})), std::nullopt);
}

TEST(HoverTracking, AHighlightedWindowMovedToTheFrontWinsWhereItOverlaps) {
    const Window w1 = window(1, Rect(0, 0, 500, 500));
    const Window w2 = window(2, Rect(300, 0, 500, 500));
    WindowListCache cache;
    cache.setCachedWindowList(std::vector<Window>{w1, w2});
    EXPECT_EQ(idOf(hoveredWindow({w1, w2}, *cache.cachedWindowList(), {400, 100})), 1u);
    ASSERT_TRUE(cache.moveToFront(2));
    EXPECT_EQ(idOf(hoveredWindow({w1, w2}, *cache.cachedWindowList(), {400, 100})), 2u);
}

TEST(HoverTracking, TheFullScreenCropLeavesThePanelStripOfTheFirstScreenOnly) {
    ScreenDescription first{1, Rect(0, 0, 1920, 1080), 1, "First"};
    ScreenDescription second{2, Rect(1920, 0, 1280, 1024), 1, "Second"};
    // A panel of 28 at the top of the first screen.
    EXPECT_EQ(fullScreenCrop(first, Rect(0, 28, 1920, 1052), true), Rect(0, 27, 1920, 1053));
    EXPECT_EQ(fullScreenCrop(second, Rect(1920, 28, 1280, 996), false), Rect(0, 0, 1280, 1024));
    // No panel at the top (a bottom panel only): the crop stays inside the screen.
    EXPECT_EQ(fullScreenCrop(first, Rect(0, 0, 1920, 1040), true), Rect(0, 0, 1920, 1080));
}

TEST(HoverTracking, TheScreenUnderThePointerIsTheFirstThatContainsIt) {
    const std::vector<ScreenDescription> screens = {{1, Rect(0, 0, 1920, 1080), 1, "First"},
                                                    {2, Rect(1920, 0, 1280, 1024), 2, "Second"}};
    EXPECT_EQ(screenAt(screens, {1919, 0})->displayID, 1u);
    EXPECT_EQ(screenAt(screens, {1920, 0})->displayID, 2u);
    EXPECT_FALSE(screenAt(screens, {1920, 1030}));
    EXPECT_FALSE(screenAt(screens, {-1, 5}));
}

} // namespace
} // namespace qv
