/*
 * Drives the area-selection model with scripted pointer and key events, without a window system,
 * and compares the rectangle it ends up with. A press resizes, moves or draws, depending on what
 * lies under it; drag events then change the stored rectangle, and the release returns the result
 * or nothing. Fresh drawings are made per table row, because the rectangle and the gesture in
 * progress live in the object and would leak into the next row. Coordinates are local to the
 * display whose size is passed to the constructor, except for the snap windows, which arrive in
 * global coordinates.
 */
#include "widget/targets/AreaDrawing.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv {
namespace {

using H = ResizeHandlePosition;

// The hit square reaches 15 points from its handle: for the corner at (100, 100) it covers 85 up
// to, but not including, 115 on both axes. That is why (85, 85) hits and (115, 115) does not.
TEST(AreaDrawing, HandlesAreHitInOrderCornersFirst) {
    struct Case {
        Rect rect;
        Point p;
        H expected;
    };
    // In the 20 x 20 rows several squares contain the point, so the rows pin the search order. At
    // (125, 110) the top-right, right-middle and bottom-right squares all match and the top-right
    // corner has to win.
    const Case cases[] = {
        {Rect(100, 100, 200, 100), {100, 100}, H::topLeft},
        {Rect(100, 100, 200, 100), {85, 85}, H::topLeft}, // minimum edges belong to the square
        {Rect(100, 100, 200, 100), {115, 115}, H::none},  // maximum edges do not
        {Rect(100, 100, 200, 100), {299, 101}, H::topRight},
        {Rect(100, 100, 200, 100), {100, 199}, H::bottomLeft},
        {Rect(100, 100, 200, 100), {300, 200}, H::bottomRight},
        {Rect(100, 100, 200, 100), {100, 150}, H::leftMiddle},
        {Rect(100, 100, 200, 100), {200, 100}, H::topMiddle},
        {Rect(100, 100, 200, 100), {300, 150}, H::rightMiddle},
        {Rect(100, 100, 200, 100), {200, 200}, H::bottomMiddle},
        {Rect(100, 100, 200, 100), {200, 150}, H::none},
        // A small area: squares overlap and the order decides.
        {Rect(100, 100, 20, 20), {110, 110}, H::topLeft},
        {Rect(100, 100, 20, 20), {125, 110}, H::topRight},
        {Rect(100, 100, 20, 20), {110, 125}, H::bottomLeft},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AreaDrawing::handleAt(c.rect, c.p), c.expected) << c.p.x << "," << c.p.y;
    }
}

// Each handle puts its edge or corner where the pointer is; an inside-out result is refused.
TEST(AreaDrawing, EachHandleTracksThePointerAndNeverTurnsTheAreaInsideOut) {
    struct Case {
        Point grab;
        Point to;
        Rect expected;
    };
    const Rect start(100, 100, 200, 100);
    // The edges opposite the grabbed handle stay put. Dragging the top-left corner to (80, 90)
    // keeps the right edge at 300 and the bottom at 200, which gives 220 x 110. A refusal covers
    // the whole step: dragging the bottom-right corner to (50, 150) would make the width -50, so
    // the valid height of 50 is not applied either.
    const Case cases[] = {
        {{100, 100}, {80, 90}, Rect(80, 90, 220, 110)},     // top left
        {{300, 100}, {350, 60}, Rect(100, 60, 250, 140)},   // top right
        {{100, 200}, {90, 260}, Rect(90, 100, 210, 160)},   // bottom left
        {{300, 200}, {400, 250}, Rect(100, 100, 300, 150)}, // bottom right: at the pointer, no lag
        {{100, 150}, {150, 150}, Rect(150, 100, 150, 100)}, // left
        {{200, 100}, {200, 120}, Rect(100, 120, 200, 80)},  // top
        {{300, 150}, {310, 150}, Rect(100, 100, 210, 100)}, // right
        {{200, 200}, {200, 230}, Rect(100, 100, 200, 130)}, // bottom
        {{100, 100}, {400, 250}, start},                    // past the opposite corner: refused
        {{300, 200}, {50, 150}, start},
        {{200, 200}, {200, 100}, Rect(100, 100, 200, 0)}, // zero is accepted
    };
    for (const Case& c : cases) {
        AreaDrawing drawing({1920, 1080});
        drawing.setRectangle(start);
        drawing.mouseDown(c.grab);
        // Stops the row if the press missed its handle, since the drag would then test a different
        // gesture.
        ASSERT_TRUE(drawing.isResizing());
        drawing.mouseDragged(c.to);
        EXPECT_EQ(drawing.rectangle(), c.expected) << c.grab.x << "," << c.grab.y;
    }
}

TEST(AreaDrawing, TheBottomRightCornerEndsWhereTheButtonIsReleased) {
    AreaDrawing drawing({1920, 1080});
    drawing.setRectangle(Rect(100, 100, 200, 100));
    drawing.mouseDown({300, 200});
    // A single event has to be enough: an edge that trailed one event behind the pointer would
    // still be at 300 here, and no later event would correct it.
    drawing.mouseDragged({400, 200}); // one event, then the pointer rests
    EXPECT_EQ(drawing.rectangle(), Rect(100, 100, 300, 100));
    EXPECT_EQ(drawing.mouseUp(), Rect(100, 100, 300, 100));
}

TEST(AreaDrawing, DrawingIsClippedToTheDisplayAndTooSmallAreasAreDropped) {
    struct Case {
        Point from;
        Point to;
        std::optional<Rect> stored;
    };
    // Both sides must reach 50 for the area to survive the release, so 49 x 200 is dropped despite
    // its height. Clipping shows in the fourth row: from (1800, 1000) only 1920 - 1800 = 120 by
    // 1080 - 1000 = 80 points are left on the display.
    const Case cases[] = {
        {{10, 10}, {59, 210}, std::nullopt},        // 49 x 200
        {{10, 10}, {60, 60}, Rect(10, 10, 50, 50)}, // 50 x 50 is kept
        {{60, 60}, {10, 10}, Rect(10, 10, 50, 50)}, // drawn backwards
        {{1800, 1000}, {2500, 1500}, Rect(1800, 1000, 120, 80)},
        {{300, 300}, {300, 300}, std::nullopt}, // a click without a drag
    };
    for (const Case& c : cases) {
        AreaDrawing drawing({1920, 1080});
        int changes = 0;
        drawing.onChange = [&](const Rect&) {
            ++changes;
        };
        drawing.mouseDown(c.from);
        // The press alone already replaces the area with an empty one at the pointer, before it is
        // known whether a drag follows.
        EXPECT_EQ(drawing.rectangle(), Rect(c.from.x, c.from.y, 0, 0));
        drawing.mouseDragged(c.to);
        EXPECT_EQ(drawing.mouseUp(), c.stored) << c.to.x;
        EXPECT_EQ(drawing.rectangle(), c.stored.value_or(Rect()));
        // A lower bound, so the test does not fix which of the press, drag and release steps
        // report a change, nor how often.
        EXPECT_GE(changes, 2);
    }
}

TEST(AreaDrawing, MovingKeepsTheAreaInsideTheDisplay) {
    struct Case {
        Rect start;
        Point by;
        Rect expected;
    };
    // The size is kept and the origin is limited: moving far to the lower right stops at 1920 -
    // 200 = 1720 and 1080 - 100 = 980. An area as wide as the display has no horizontal room, so
    // its x stays 0.
    const Case cases[] = {
        {Rect(100, 100, 200, 100), {50, 20}, Rect(150, 120, 200, 100)},
        {Rect(100, 100, 200, 100), {-500, -500}, Rect(0, 0, 200, 100)},
        {Rect(100, 100, 200, 100), {5000, 5000}, Rect(1720, 980, 200, 100)},
        {Rect(0, 100, 1920, 100), {40, 0}, Rect(0, 100, 1920, 100)}, // as wide as the display
    };
    for (const Case& c : cases) {
        AreaDrawing drawing({1920, 1080});
        drawing.setRectangle(c.start);
        // 60 right of and 50 below the origin is clear of the handle squares for the sizes used
        // here, so the press starts a move and not a resize.
        const Point inside{c.start.origin.x + 60, c.start.origin.y + 50};
        drawing.mouseDown(inside);
        ASSERT_TRUE(drawing.isDragging());
        drawing.mouseDragged({inside.x + c.by.x, inside.y + c.by.y});
        EXPECT_EQ(drawing.rectangle(), c.expected);
    }
}

// The centre is (175, 175). The box reaches at least 100 points to the left, so (75, 150) belongs
// to it although it lies outside the area itself, whose left edge is at 100.
TEST(AreaDrawing, TheRecordButtonsBoxIsLeftToTheButtonFrom150Up) {
    AreaDrawing drawing({1920, 1080});
    drawing.setRectangle(Rect(100, 100, 150, 150));
    EXPECT_TRUE(drawing.yieldsToButton({175, 175}));
    EXPECT_TRUE(drawing.yieldsToButton({75, 150}));   // 100 left of the centre
    EXPECT_FALSE(drawing.yieldsToButton({175, 201})); // more than 25 below
    EXPECT_EQ(drawing.cursorAt({175, 175}).kind, AreaCursor::Kind::arrow);
    // Under the minimum on one side is under it: both sides must reach it.
    for (const Rect& small : {Rect(100, 100, 149, 400), Rect(100, 100, 400, 149)}) {
        // The point asked about is the exact centre of the area, so a refusal can come only from
        // the size.
        drawing.setRectangle(small);
        EXPECT_FALSE(drawing.yieldsToButton(
            {small.origin.x + small.size.width / 2, small.origin.y + small.size.height / 2}))
            << small.size.width << " x " << small.size.height;
    }
}

TEST(AreaDrawing, TheCursorFollowsWhatLiesUnderThePointer) {
    AreaDrawing drawing({1920, 1080});
    EXPECT_EQ(drawing.cursorAt({10, 10}).kind, AreaCursor::Kind::crosshair);
    drawing.setRectangle(Rect(100, 100, 400, 300));
    EXPECT_EQ(drawing.cursorAt({100, 100}), AreaDrawing::handleCursor(H::topLeft));
    EXPECT_EQ(drawing.cursorAt({100, 100}).symbol, "arrow.up.left.circle.fill");
    // (300, 130) lies below the top-middle square, which ends at 115, and well above the button's
    // box around the centre (300, 250), so plain moving is what remains.
    EXPECT_EQ(drawing.cursorAt({300, 130}).kind, AreaCursor::Kind::move);
    EXPECT_EQ(drawing.cursorAt({300, 130}).description, "Drag position");
    // Outside an existing area the cursor is an arrow; the crosshair above appeared while there
    // was no area.
    EXPECT_EQ(drawing.cursorAt({700, 700}).kind, AreaCursor::Kind::arrow);
}

// Front to back; the display starts at (1920, 0) in global coordinates.
TEST(AreaDrawing, ADoubleClickSnapsToTheFrontmostForeignWindowClippedToTheDisplay) {
    const pid_t own = getpid();
    // Subtracted from global positions to get local ones: the foreign window at (1950, 20) becomes
    // (30, 20).
    const Point origin{1920, 0};
    const SnapWindow ownWindow{Rect(2000, 50, 300, 300), 0, own};
    const SnapWindow dock{Rect(1920, 0, 1280, 40), 2, 4242};
    const SnapWindow foreign{Rect(1950, 20, 500, 400), 0,
                             4243}; // its title may say "Quorvia": only the pid counts
    const SnapWindow pastTheEdge{Rect(2900, 900, 800, 500), 0, 4244};
    const SnapWindow sliver{Rect(1900, 500, 40, 300), 0, 4245}; // 20 points on this display
    struct Case {
        const char* name;
        Point p;
        std::vector<SnapWindow> windows;
        std::optional<Rect> expected;
    };
    // The clipped row keeps 1280 - 980 = 300 by 1024 - 900 = 124 points. In the layer row the
    // point lies in both windows, so skipping the first has to continue the search and not end it.
    const Case cases[] = {
        {"own window skipped", {150, 100}, {ownWindow, foreign}, Rect(30, 20, 500, 400)},
        {"other layer skipped", {150, 20}, {dock, foreign}, Rect(30, 20, 500, 400)},
        {"clipped at the edge", {1100, 1000}, {pastTheEdge}, Rect(980, 900, 300, 124)},
        {"nothing left but a sliver", {10, 600}, {sliver}, std::nullopt},
        {"only our own", {150, 100}, {ownWindow}, std::nullopt},
    };
    for (const Case& c : cases) {
        AreaDrawing drawing({1280, 1024});
        // A recognisable area is stored first, so that a failed snap can be seen to leave it
        // alone.
        drawing.setRectangle(Rect(5, 5, 60, 60));
        const bool snapped = drawing.snapToWindow(c.p, c.windows, origin, own);
        EXPECT_EQ(snapped, c.expected.has_value()) << c.name;
        EXPECT_EQ(drawing.rectangle(), c.expected.value_or(Rect(5, 5, 60, 60))) << c.name;
    }
}

TEST(AreaDrawing, TheLeftCommandKeyClearsOnItsWayDownOnly) {
    AreaDrawing drawing({1920, 1080});
    drawing.setRectangle(Rect(10, 10, 100, 100));
    // Held already when the drawing appeared: its release is the first change seen, and clears nothing.
    drawing.leftCommandChanged(false);
    EXPECT_EQ(drawing.rectangle(), Rect(10, 10, 100, 100));
    drawing.leftCommandChanged(true);
    EXPECT_EQ(drawing.rectangle(), Rect());
    // Restored so that a second clear would be visible; with the key still down, the next report
    // of true is no new press.
    drawing.setRectangle(Rect(10, 10, 100, 100));
    drawing.leftCommandChanged(true); // another modifier changed while it stays down
    EXPECT_EQ(drawing.rectangle(), Rect(10, 10, 100, 100));
    drawing.leftCommandChanged(false);
    EXPECT_EQ(drawing.rectangle(), Rect(10, 10, 100, 100));
}

} // namespace
} // namespace qv
