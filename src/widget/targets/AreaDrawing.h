#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/model/RecordingType.h"
#include "platform/base/Geometry.h"

namespace qv {

/// What the pointer shows over the drawing: a crosshair on an empty display, a resize arrow over a handle,
/// the move cursor inside the area, and the plain arrow elsewhere.
struct AreaCursor {
    enum class Kind { arrow, crosshair, handle, move };
    Kind kind = Kind::arrow;
    ResizeHandlePosition handle = ResizeHandlePosition::none;
    /// The symbol the cursor is drawn from ("arrow.up.left.circle.fill", ...) and its accessible description.
    std::string symbol;
    std::string description;
    friend bool operator==(const AreaCursor&, const AreaCursor&) = default;
};

/// One window under a double-click, front to back, in global coordinates.
struct SnapWindow {
    Rect frame;
    /// 0 for a normal application window; anything else (docks, panels, always-on-top helpers) is skipped.
    int layer = 0;
    std::optional<pid_t> ownerPid;
};

/// The geometry and gestures of the area the user draws on one display: drawing, moving inside the display,
/// resizing by eight handles, snapping to a window and clearing. Coordinates are the display's own (points,
/// origin at its top-left corner, y down). Holds no window system state; the drawing view feeds it events.
class AreaDrawing {
public:
    static constexpr double kHandleSize = 30;
    static constexpr double kMinimumSide = 50;
    /// An area at least this wide and high carries the record button in its middle.
    static constexpr double kButtonAreaSide = 150;
    static constexpr Size kButtonBox{200, 50};

    explicit AreaDrawing(Size bounds) : bounds_(bounds) {}

    /// Called after every change of the rectangle (only this drawing's: each overlay follows its own).
    std::function<void(const Rect&)> onChange;

    const Rect& rectangle() const { return rectangle_; }
    /// Replaces the rectangle (the zero rectangle: nothing drawn).
    void setRectangle(const Rect& rectangle);
    Size bounds() const { return bounds_; }
    bool isDragging() const { return isDragging_; }
    bool isResizing() const { return isResizing_; }

    /// The handle whose 30 x 30 square holds `p`, corners before edge middles.
    static ResizeHandlePosition handleAt(const Rect& rectangle, Point p);
    static AreaCursor handleCursor(ResizeHandlePosition handle);
    /// Whether `p` falls in the record button's box, which the drawing leaves to the button.
    bool yieldsToButton(Point p) const;

    /// A press at `p`; a double press snaps instead (see snapToWindow, called by the view with the list).
    void mouseDown(Point p);
    void mouseDragged(Point p);
    /// Ends the gesture. Returns the rectangle to store as the display's last area, or none when it is too
    /// small (it is then cleared).
    std::optional<Rect> mouseUp();
    /// The area of the frontmost qualifying window that holds `p`: a window of the normal layer that does not
    /// belong to this program (`ownPid`), clipped to the display. `displayOrigin` is the display's global
    /// top-left corner. Nothing changes when no window qualifies or the clipped area is under 50 x 50.
    bool snapToWindow(Point p, const std::vector<SnapWindow>& windowsFrontToBack, Point displayOrigin,
                      pid_t ownPid);
    /// The left Command key's state after a modifier change (read from the event's flags, so a key already
    /// held when the drawing appeared is not mistaken): going down clears the area.
    void leftCommandChanged(bool down);
    /// The cursor for the pointer at `p` (also remembers the handle under it).
    AreaCursor cursorAt(Point p);

private:
    void resizeTo(Point p);

    Size bounds_;
    Rect rectangle_;
    bool isDragging_ = false;
    bool isResizing_ = false;
    Point dragStart_;
    ResizeHandlePosition resizeHandle_ = ResizeHandlePosition::none;
    bool commandDown_ = false;
};

} // namespace qv
