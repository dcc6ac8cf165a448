/*
 * Follows one press at a time: mouseDown arms the state, evaluate compares each drag event with
 * the stored start point, and mouseUp clears everything and reports the outcome.
 */
#include "core/foundation/WidgetDragGate.h"

#include <cmath>

namespace qv {

void WidgetDragGate::mouseDown(Point point, bool canDragHere) {
    start = point;
    canDrag = canDragHere;
    isDragging = false;
}

bool WidgetDragGate::canStartDrag(bool windowIsMovable, bool movableByBackground, bool viewAllowsMove) {
    return windowIsMovable && movableByBackground && viewAllowsMove;
}

WidgetDragGate::DragAction WidgetDragGate::evaluate(Point location) {
    if (isDragging)
        return DragAction::swallow;
    if (!canDrag || !start)
        return DragAction::pass;
    const double dx = location.x - start->x;
    const double dy = location.y - start->y;
    // Straight-line distance: an offset of (2, 2) is about 2.83 and passes, while (2, 3) is about
    // 3.61 and begins the drag.
    if (std::sqrt(dx * dx + dy * dy) < dragThreshold)
        return DragAction::pass;
    isDragging = true;
    return DragAction::beginDrag;
}

bool WidgetDragGate::mouseUp() {
    // Saved first, because the reset below clears the flag.
    const bool wasDragging = isDragging;
    start.reset();
    canDrag = false;
    isDragging = false;
    return wasDragging;
}

} // namespace qv
