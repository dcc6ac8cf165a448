#pragma once

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRect>

namespace qv {

/// The capsule the camera bubble's controls sit on: a dark, nearly opaque plate (standing in for the blurred
/// material) with a faint white outline, filling `area`.
inline void paintControlPlate(QPainter& painter, const QRect& area) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = bounds.height() / 2;
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, radius, radius);
    painter.fillPath(capsule, QColor(30, 30, 30, 235));
    QColor outline(Qt::white);
    outline.setAlphaF(0.12);
    painter.setPen(QPen(outline, 1));
    painter.drawPath(capsule);
}

} // namespace qv
