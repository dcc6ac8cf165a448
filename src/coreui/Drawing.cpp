#include "coreui/Drawing.h"

#include <QPainter>
#include <QRadialGradient>

namespace qv {

void fillRadialGradient(QPainter& painter, const QRectF& rect, QPointF centre, const QColor& from,
                        const QColor& to, double startRadius, double endRadius) {
    QRadialGradient gradient(centre, endRadius);
    gradient.setColorAt(0, from);
    if (endRadius > 0 && startRadius > 0) {
        gradient.setColorAt(std::min(1.0, startRadius / endRadius), from);
    }
    gradient.setColorAt(1, to);
    painter.fillRect(rect, gradient);
}

StretchedImage::StretchedImage(const QString& resource, QSize size, QWidget* parent)
    : QWidget(parent), renderer_(resource) {
    renderer_.setAspectRatioMode(Qt::IgnoreAspectRatio);
    setFixedSize(size);
}

void StretchedImage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer_.render(&painter, QRectF(rect()));
}

} // namespace qv
