/*
 * Draws an arc whose angle a timer advances, repainting at each tick. The timer starts on show and
 * stops on hide, so a hidden spinner causes no wakeups.
 */
#include "coreui/ArcSpinner.h"

#include <QPainter>
#include <QPen>

namespace qv {

ArcSpinner::ArcSpinner(Look look, QWidget* parent) : QWidget(parent), look_(std::move(look)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    timer_.setInterval(look_.step);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

void ArcSpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void ArcSpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void ArcSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(look_.color ? look_.color(*this) : palette().color(QPalette::WindowText), look_.penWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const QRectF circle = look_.circle ? look_.circle(size()) : QRectF(rect());
    // Qt takes sixteenths of a degree, counter-clockwise when positive, so negating the start
    // turns the arc clockwise: angle_ 30 starts at -480.
    painter.drawArc(circle, -angle_ * 16, 270 * 16);
}

} // namespace qv
