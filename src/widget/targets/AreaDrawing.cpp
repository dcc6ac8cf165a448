/*
 * Turns pointer and key events into one rectangle, kept in the display's own coordinates. A press
 * picks one of three gestures (resize, move or draw), the drags that follow apply it, and the
 * release ends it and either returns the area or clears it. Snapping to a window and pressing
 * Command replace the rectangle directly. Each change goes through setRectangle, so the listener
 * hears of them all. Hit tests and cursors share one handle table, which keeps what the pointer
 * shows in step with what a press grabs.
 */
#include "widget/targets/AreaDrawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "widget/targets/RectGeometry.h"

namespace qv {
namespace {

double minX(const Rect& r) {
    return r.origin.x;
}
double minY(const Rect& r) {
    return r.origin.y;
}
double maxX(const Rect& r) {
    return r.origin.x + r.size.width;
}
double maxY(const Rect& r) {
    return r.origin.y + r.size.height;
}
double midX(const Rect& r) {
    return r.origin.x + r.size.width / 2;
}
double midY(const Rect& r) {
    return r.origin.y + r.size.height / 2;
}

// Compares origin as well as size: a press at (40, 40) leaves a rectangle without area that still
// doesn't count as zero.
bool isZero(const Rect& r) {
    return r == Rect();
}

// Like rectContainsPoint, but a rectangle without area still holds nothing.
bool contains(const Rect& r, Point p) {
    return !isEmptyRect(r) && rectContainsPoint(r, p);
}

struct HandleEntry {
    ResizeHandlePosition handle;
    const char* symbol;
    const char* description;
};

// Hit-test order: corners first, top-left before all.
constexpr std::array<HandleEntry, 8> kHandles{{
    {ResizeHandlePosition::topLeft, "arrow.up.left.circle.fill", "Resize top left"},
    {ResizeHandlePosition::topRight, "arrow.up.right.circle.fill", "Resize top right"},
    {ResizeHandlePosition::bottomLeft, "arrow.down.left.circle.fill", "Resize bottom left"},
    {ResizeHandlePosition::bottomRight, "arrow.down.right.circle.fill", "Resize bottom right"},
    {ResizeHandlePosition::leftMiddle, "arrow.left.circle.fill", "Resize left"},
    {ResizeHandlePosition::topMiddle, "arrow.up.circle.fill", "Resize top"},
    {ResizeHandlePosition::rightMiddle, "arrow.right.circle.fill", "Resize right"},
    {ResizeHandlePosition::bottomMiddle, "arrow.down.circle.fill", "Resize bottom"},
}};

// Since y grows downwards, the bottom handles sit at maxY. Top left of a 200 x 100 rectangle at
// (10, 20) is (10, 20), bottom middle is (110, 120).
Point handleCentre(const Rect& r, ResizeHandlePosition handle) {
    switch (handle) {
    case ResizeHandlePosition::topLeft:
        return {minX(r), minY(r)};
    case ResizeHandlePosition::topRight:
        return {maxX(r), minY(r)};
    case ResizeHandlePosition::bottomLeft:
        return {minX(r), maxY(r)};
    case ResizeHandlePosition::bottomRight:
        return {maxX(r), maxY(r)};
    case ResizeHandlePosition::leftMiddle:
        return {minX(r), midY(r)};
    case ResizeHandlePosition::topMiddle:
        return {midX(r), minY(r)};
    case ResizeHandlePosition::rightMiddle:
        return {maxX(r), midY(r)};
    case ResizeHandlePosition::bottomMiddle:
        return {midX(r), maxY(r)};
    case ResizeHandlePosition::none:
        break;
    }
    return {};
}

} // namespace

// The rectangle is stored before the callback runs, so a listener that calls rectangle() sees the
// new value. The callback also runs when the new value equals the old one.
void AreaDrawing::setRectangle(const Rect& rectangle) {
    rectangle_ = rectangle;
    if (onChange) {
        onChange(rectangle_);
    }
}

ResizeHandlePosition AreaDrawing::handleAt(const Rect& rectangle, Point p) {
    // The squares are centred on the outline, so half of each lies outside it: a corner at (100,
    // 100) is grabbed from 85 to 115 on both axes. In a small area the squares overlap, and the
    // first table entry that matches wins.
    const double half = kHandleSize / 2;
    for (const HandleEntry& entry : kHandles) {
        const Point centre = handleCentre(rectangle, entry.handle);
        if (rectContainsPoint(Rect(centre.x - half, centre.y - half, kHandleSize, kHandleSize), p)) {
            return entry.handle;
        }
    }
    return ResizeHandlePosition::none;
}

AreaCursor AreaDrawing::handleCursor(ResizeHandlePosition handle) {
    for (const HandleEntry& entry : kHandles) {
        if (entry.handle == handle) {
            return {AreaCursor::Kind::handle, handle, entry.symbol, entry.description};
        }
    }
    return {};
}

// Both sides must reach 150 before the box exists. For a 300 x 200 area at (100, 100) the centre
// is (250, 200), so the box covers x 150 to 350 and y 175 to 225. mouseDown doesn't ask this
// itself.
bool AreaDrawing::yieldsToButton(Point p) const {
    if (!(rectangle_.size.width >= kButtonAreaSide && rectangle_.size.height >= kButtonAreaSide)) {
        return false;
    }
    const Rect box(midX(rectangle_) - kButtonBox.width / 2, midY(rectangle_) - kButtonBox.height / 2,
                   kButtonBox.width, kButtonBox.height);
    return rectContainsPoint(box, p);
}

// Handles are tested before the inside because their squares reach into the area. mouseUp must end
// each gesture: a press that misses the handles doesn't reset isResizing_, and mouseDragged looks
// at that flag first.
void AreaDrawing::mouseDown(Point p) {
    // Nothing drawn has no handles: a press near the display's corner starts a new area.
    resizeHandle_ = isZero(rectangle_) ? ResizeHandlePosition::none : handleAt(rectangle_, p);
    if (resizeHandle_ != ResizeHandlePosition::none) {
        isResizing_ = true;
        dragStart_ = p;
    } else if (contains(rectangle_, p)) {
        isDragging_ = true;
        dragStart_ = p;
    } else {
        isDragging_ = false;
        // For a new area this point stays the fixed corner through the whole drag, whereas a move
        // advances it with each event.
        dragStart_ = p;
        setRectangle(Rect(p.x, p.y, 0, 0));
    }
}

void AreaDrawing::mouseDragged(Point p) {
    if (isResizing_) {
        resizeTo(p);
    } else if (isDragging_) {
        const double dx = p.x - dragStart_.x;
        const double dy = p.y - dragStart_.y;
        // Each event moves the area by the step since the last one. Overshoot at a display edge is
        // therefore not saved up, and the area follows at once when the pointer turns back.
        dragStart_ = p;
        const Size size = rectangle_.size;
        // Keeps the whole area on the display: with a width of 1000, an area 200 wide at x 790
        // dragged by 30 stops at 800, not 820. The outer max comes last so that an area wider than
        // the display, whose upper limit is negative, lands at 0.
        const double x = std::max(0.0, std::min(bounds_.width - size.width, rectangle_.origin.x + dx));
        const double y = std::max(0.0, std::min(bounds_.height - size.height, rectangle_.origin.y + dy));
        setRectangle(Rect(x, y, size.width, size.height));
    } else {
        // Taking the smaller coordinate and the absolute distance lets the user draw in any
        // direction: from (300, 200) to (100, 250) gives origin (100, 200) and size 200 x 50.
        const Rect spanned(std::min(p.x, dragStart_.x), std::min(p.y, dragStart_.y),
                           std::abs(p.x - dragStart_.x), std::abs(p.y - dragStart_.y));
        // Inside the display; a press without a drag keeps its zero-size rectangle at the press.
        const Rect clipped = isEmptyRect(spanned)
                                 ? spanned
                                 : rectIntersection(spanned, Rect(0, 0, bounds_.width, bounds_.height));
        setRectangle(clipped);
    }
}

// The edges opposite the handle stay put, which is why moving a left or top edge changes both
// origin and size. With a 200 x 150 area at (100, 100), dragging the top left to (120, 90) gives
// origin (120, 90) and size 180 x 160, so the right edge stays at 300 and the bottom at 250.
void AreaDrawing::resizeTo(Point p) {
    const Rect r = rectangle_;
    double x = r.origin.x;
    double y = r.origin.y;
    double width = r.size.width;
    double height = r.size.height;
    // Every handle puts its edge or corner at the pointer, the bottom-right one too, so the area ends where
    // the button is released.
    switch (resizeHandle_) {
    case ResizeHandlePosition::topLeft:
        x = p.x, y = p.y, width = maxX(r) - p.x, height = maxY(r) - p.y;
        break;
    case ResizeHandlePosition::topRight:
        y = p.y, width = p.x - minX(r), height = maxY(r) - p.y;
        break;
    case ResizeHandlePosition::bottomLeft:
        x = p.x, width = maxX(r) - p.x, height = p.y - minY(r);
        break;
    case ResizeHandlePosition::bottomRight:
        width = p.x - minX(r), height = p.y - minY(r);
        break;
    case ResizeHandlePosition::leftMiddle:
        x = p.x, width = maxX(r) - p.x;
        break;
    case ResizeHandlePosition::topMiddle:
        y = p.y, height = maxY(r) - p.y;
        break;
    case ResizeHandlePosition::rightMiddle:
        width = p.x - minX(r);
        break;
    case ResizeHandlePosition::bottomMiddle:
        height = p.y - minY(r);
        break;
    case ResizeHandlePosition::none:
        return;
    }
    // One negative side discards the whole step, the other axis included, and the area keeps its
    // last accepted shape. A side of exactly 0 is still accepted while the drag goes on.
    if (width < 0 || height < 0) {
        return; // never inside out: a handle dragged past the opposite edge stops there
    }
    setRectangle(Rect(x, y, width, height));
}

std::optional<Rect> AreaDrawing::mouseUp() {
    isDragging_ = false;
    isResizing_ = false;
    // One short side is enough to clear the area: 49 x 400 is dropped, 50 x 50 is kept. This runs
    // after moves and resizes too.
    if (rectangle_.size.width < kMinimumSide || rectangle_.size.height < kMinimumSide) {
        setRectangle(Rect());
        return std::nullopt;
    }
    return rectangle_;
}

bool AreaDrawing::snapToWindow(Point p, const std::vector<SnapWindow>& windowsFrontToBack,
                               Point displayOrigin, pid_t ownPid) {
    // Window frames are global while the drawing is local, so the pointer is shifted out for the
    // hit test and the frame is shifted back afterwards. On a display at (1920, 0), a window 500
    // wide at x 1900 becomes local x -20 and is clipped to x 0, width 480.
    const Point global{p.x + displayOrigin.x, p.y + displayOrigin.y};
    for (const SnapWindow& window : windowsFrontToBack) {
        // The program's own windows are known by process, not by name: another program may carry the name.
        if (window.layer != 0 || (window.ownerPid && *window.ownerPid == ownPid) ||
            !rectContainsPoint(window.frame, global)) {
            continue;
        }
        const Rect local(window.frame.origin.x - displayOrigin.x, window.frame.origin.y - displayOrigin.y,
                         window.frame.size.width, window.frame.size.height);
        // Clipped to the display like a drawn area: an area past the display's edge cannot be recorded.
        const Rect clipped = rectIntersection(local, Rect(0, 0, bounds_.width, bounds_.height));
        if (clipped.size.width < kMinimumSide || clipped.size.height < kMinimumSide) {
            // The search ends here instead of trying windows further back, because this one is
            // what the user sees under the pointer.
            return false;
        }
        setRectangle(clipped);
        return true;
    }
    return false;
}

void AreaDrawing::leftCommandChanged(bool down) {
    // An event that repeats the known state is ignored; otherwise it would clear a newly drawn
    // area while the key is still held.
    if (down == commandDown_) {
        return;
    }
    commandDown_ = down;
    if (down) {
        setRectangle(Rect());
    }
}

AreaCursor AreaDrawing::cursorAt(Point p) {
    if (isZero(rectangle_)) {
        return {AreaCursor::Kind::crosshair, ResizeHandlePosition::none, {}, {}};
    }
    // Asked before the handles because the box can cover them: in a 150 x 150 area it is 25 wider
    // on each side and hides the left and right middle squares.
    if (yieldsToButton(p)) {
        return {};
    }
    // mouseDown works the handle out again from its own point, so what is remembered here doesn't
    // decide the next press.
    resizeHandle_ = handleAt(rectangle_, p);
    if (resizeHandle_ != ResizeHandlePosition::none) {
        return handleCursor(resizeHandle_);
    }
    if (contains(rectangle_, p)) {
        return {AreaCursor::Kind::move, ResizeHandlePosition::none,
                "arrow.up.and.down.and.arrow.left.and.right", "Drag position"};
    }
    return {};
}

} // namespace qv
