#pragma once

#include "platform/base/Geometry.h"

#include <optional>

namespace qv {

/// Decides when a press on the floating widget turns into a window drag, so that a click or a jitter under 3
/// pt still reaches the widget's controls while a real drag moves the window without triggering the control
/// under the pointer. Owned and driven by the widget window's mouse monitor, on the main thread.
struct WidgetDragGate {
    enum class DragAction {
        pass,      // let the event through
        beginDrag, // start moving the window now
        swallow,   // a drag is under way: consume the event
    };

    static constexpr double dragThreshold = 3.0;

    std::optional<Point> start;
    bool canDrag = false;
    bool isDragging = false;

    /// A press began at `point`; `canDrag` says whether the window may be dragged from there.
    void mouseDown(Point point, bool canDrag);
    /// The window is movable, movable by its background, and the view under the press allows moving it.
    static bool canStartDrag(bool windowIsMovable, bool movableByBackground, bool viewAllowsMove);
    /// The answer to one drag event at `location`: swallow while dragging; pass without canDrag, without a
    /// press or under the threshold; otherwise begin the drag (a distance of exactly 3 pt begins it).
    DragAction evaluate(Point location);
    /// Whether the press turned into a drag; resets the gate.
    bool mouseUp();
};

} // namespace qv
