#pragma once

#include "platform/base/Geometry.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/ObserverToken.h"

#include <vector>

#include <QRect>
#include <QWidget>

namespace qv {

class AnnotationState;

/// The surface of an annotation overlay: turns mouse gestures into strokes of the shared model, draws every
/// finished stroke and then the one being drawn (always on top), shows a round pen cursor in the pen colour,
/// and ends drawing on Escape. Transparent where there are no strokes. Points are the widget's own (top-left
/// origin, y downwards), which is the strokes' coordinate system, so a canvas over a recorded window yields
/// window-relative points.
///
/// It repaints on every change of the model's strokes, so faded, undone and cleared strokes disappear without
/// any mouse event. It does not look at the drawing switch: the panel around it lets the mouse through while
/// drawing is off. Main thread only.
class AnnotationCanvas final : public QWidget {
public:
    /// The smallest pen cursor, in points, whatever the pen size.
    static constexpr double kMinCursorDiameter = 6;
    /// Posted (no object) when Escape is typed in the canvas.
    static constexpr const char* kDeactivate = "deactivateAnnotation";

    AnnotationCanvas(AnnotationState& model, NotificationCenter& center, QWidget* parent = nullptr);

    /// The area a drag from `previous` to `point` with a pen `lineWidth` wide damages: their bounding box
    /// padded by the width plus 4 on every side.
    static QRectF damagedRect(Point previous, Point point, double lineWidth);
    /// The pen cursor's diameter last built (0 before the first mouse move).
    double cursorDiameter() const { return cursorDiameter_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void updateCursor();

    AnnotationState& model_;
    NotificationCenter& center_;
    double cursorDiameter_ = 0;
    bool dragging_ = false;
    std::vector<ObserverToken> observers_;
};

} // namespace qv
