#include "app/WidgetPanelChrome.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace qv {
namespace {

// The panel's material: a dark, nearly opaque fill (a real blur would need a compositor).
const QColor kMaterial(28, 28, 30, 235);

QPainterPath panelShape(const QRectF& rect) {
    QPainterPath path;
    path.addRoundedRect(rect, WidgetPanelChrome::kCornerRadius, WidgetPanelChrome::kCornerRadius);
    return path;
}

} // namespace

WidgetPanelChrome::WidgetPanelChrome(QWidget* content, bool isMain, std::function<bool()> cameraBurnActive,
                                     QWidget* parent)
    : QWidget(parent), content_(content), isMain_(isMain), cameraBurnActive_(std::move(cameraBurnActive)) {
    setAttribute(Qt::WA_TranslucentBackground);
    // The panel is always dark, whatever the desktop's scheme.
    QPalette dark = palette();
    dark.setColor(QPalette::Window, kMaterial);
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::ButtonText, Qt::white);
    setPalette(dark);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content_ != nullptr) {
        layout->addWidget(content_);
    }
}

bool WidgetPanelChrome::isTransparent() const {
    return isMain_ && cameraBurnActive_ && cameraBurnActive_();
}

void WidgetPanelChrome::paintEvent(QPaintEvent*) {
    updateClip();
    if (isTransparent()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The outline runs along the shape's edge: half a pixel in, so the 1 px stroke stays inside the clip.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.fillPath(panelShape(QRectF(rect())), kMaterial);
    QLinearGradient gradient(outline.topLeft(), outline.bottomLeft());
    QColor top(Qt::gray);
    top.setAlphaF(0.2f);
    QColor bottom(Qt::gray);
    bottom.setAlphaF(0.15f);
    gradient.setColorAt(0, top);
    gradient.setColorAt(1, bottom);
    QPen pen(QBrush(gradient), 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(panelShape(outline));
}

void WidgetPanelChrome::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateClip();
}

void WidgetPanelChrome::updateClip() {
    if (content_ == nullptr) {
        return;
    }
    // The content is cut to the panel's corners, except when the chrome is transparent: then nothing is cut.
    if (isTransparent()) {
        content_->clearMask();
    } else {
        const QRegion mask(panelShape(QRectF(content_->rect())).toFillPolygon().toPolygon());
        if (content_->mask() != mask) {
            content_->setMask(mask);
        }
    }
}

} // namespace qv
