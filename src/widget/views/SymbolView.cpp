/*
 * Draws one tinted symbol as a square widget that lets the mouse through, and builds two small
 * helpers: a white text label and a gap of fixed height. A new angle only schedules a repaint; the
 * icon is looked up and tinted again in each paint.
 */
#include "widget/views/SymbolView.h"

#include "platform/ui/IconProvider.h"

#include <QPainter>

namespace qv {

SymbolView::SymbolView(std::string symbol, int side, QColor color, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), color_(std::move(color)) {
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QString::fromStdString(symbol_));
}

void SymbolView::setAngle(double degrees) {
    // An unchanged angle costs no repaint.
    if (angle_ != degrees) {
        angle_ = degrees;
        update();
    }
}

void SymbolView::paintEvent(QPaintEvent*) {
    const QIcon icon = IconProvider::icon(symbol_);
    if (icon.isNull()) {
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // Asks for device pixels: a side of 20 at a ratio of 2 requests 40 by 40, so the symbol stays
    // sharp on dense screens.
    QPixmap pixmap = IconProvider::tinted(icon, size() * ratio, color_);
    pixmap.setDevicePixelRatio(ratio);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The origin moves to the centre for the turn and back again; without this pair the symbol
    // would swing about its top left corner.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(angle_);
    painter.translate(-width() / 2.0, -height() / 2.0);
    painter.drawPixmap(rect(), pixmap);
}

QLabel* overlayText(const QString& text, int pixelSize, QFont::Weight weight, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

QWidget* verticalGap(int height, QWidget* parent) {
    auto* gap = new QWidget(parent);
    gap->setFixedHeight(height);
    gap->setAttribute(Qt::WA_TransparentForMouseEvents);
    return gap;
}

} // namespace qv
