/*
 * Mouse events flow into the model and drawing flows back out of it: the handlers only call
 * beginStroke, extendStroke and endStroke, and paintEvent reads the strokes from the model again,
 * so no points are stored here. The observers set up in the constructor repaint the whole canvas,
 * while a drag repaints just the area around its newest segment. A press must come before moves
 * and a release count, which `dragging_` keeps track of.
 */
#include "widget/annotation/AnnotationCanvas.h"

#include "widget/annotation/AnnotationState.h"

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

namespace qv {
namespace {

Point pointOf(const QMouseEvent* event) {
    const QPointF p = event->position();
    return {p.x(), p.y()};
}

// The low byte of `rgba` is ignored and `alpha` takes its place: 0xff3b30ff with 0.8 gives (255,
// 59, 48) at 80%.
QColor colorOf(std::uint32_t rgba, double alpha) {
    QColor color((rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff);
    color.setAlphaF(alpha);
    return color;
}

} // namespace

AnnotationCanvas::AnnotationCanvas(AnnotationState& model, NotificationCenter& center, QWidget* parent)
    : QWidget(parent), model_(model), center_(center) {
    setObjectName("AnnotationCanvasView");
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    // Without tracking, Qt reports moves only while a button is held, and the cursor would not be
    // built when the pointer merely hovers.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    observers_.push_back(model_.strokesObservable().observe([this](const auto&) { update(); }));
    // Points appended by a drag repaint only the damaged area (below); a stroke begun, finished or dropped
    // repaints everything.
    observers_.push_back(model_.currentStrokeObservable().observe([this](const auto& current) {
        if (!current || current->points.size() < 2) {
            update();
        }
    }));
}

QRectF AnnotationCanvas::damagedRect(Point previous, Point point, double lineWidth) {
    // The pen reaches half its width beyond the points, so a full width plus 4 also covers round
    // caps and antialiased edges. From (10, 10) to (20, 14) at width 4 the pad is 8, giving a 26 x
    // 20 rectangle at (2, 2).
    const double pad = lineWidth + 4;
    return QRectF(std::min(point.x, previous.x) - pad, std::min(point.y, previous.y) - pad,
                  std::abs(point.x - previous.x) + 2 * pad, std::abs(point.y - previous.y) + 2 * pad);
}

void AnnotationCanvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const auto& stroke : model_.strokesObservable().get()) {
        drawStroke(painter, stroke, 1, 1, 1);
    }
    if (const auto current = model_.currentStroke()) {
        drawStroke(painter, *current, 1, 1, 1);
    }
}

void AnnotationCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    dragging_ = true;
    model_.beginStroke(pointOf(event));
    update();
}

void AnnotationCanvas::mouseMoveEvent(QMouseEvent* event) {
    updateCursor();
    if (!dragging_) {
        return;
    }
    const Point point = pointOf(event);
    model_.extendStroke(point);
    // extendStroke has already appended `point`, so the one before it is second from the end. The
    // stroke can be missing here if the model was cleared during the drag.
    if (const auto current = model_.currentStroke(); current && current->points.size() >= 2) {
        const Point previous = current->points[current->points.size() - 2];
        update(damagedRect(previous, point, current->lineWidth).toAlignedRect());
    }
}

void AnnotationCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    dragging_ = false;
    model_.endStroke();
    update();
    // Also after a click that left no stroke: the listeners push whatever the strokes now are.
    center_.post(AnnotationState::kStrokesChanged);
}

void AnnotationCanvas::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        center_.post(kDeactivate);
        return;
    }
    QWidget::keyPressEvent(event);
}

void AnnotationCanvas::updateCursor() {
    const double diameter = std::max(model_.penSize().get(), kMinCursorDiameter);
    if (diameter == cursorDiameter_) {
        return;
    }
    cursorDiameter_ = diameter;
    // Leaves 2 pixels on each side of the circle: diameter 6 gives a 10 pixel image with the hot
    // spot at 5, the circle's centre.
    const int side = static_cast<int>(std::ceil(diameter + 4));
    QPixmap image(side, side);
    image.fill(Qt::transparent);
    {
        // The painter must end before the pixmap is handed to the cursor, hence the inner scope.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(colorOf(model_.selectedColor().get(), 0.8));
        painter.setPen(QPen(QColor(255, 255, 255, 204), 1));
        painter.drawEllipse(QRectF(2, 2, diameter, diameter));
    }
    setCursor(QCursor(image, side / 2, side / 2));
}

} // namespace qv
