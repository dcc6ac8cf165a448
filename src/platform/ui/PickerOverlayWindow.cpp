/*
 * Draws and masks a frameless top-level window from two inputs, its size and its text. labelRect()
 * places the text box, shape() adds the ring for the outline style, and reshape() makes the result
 * the window mask. A change of either input goes through reshape(), and painting uses the same
 * labelRect(), so the mask and the drawing agree.
 */
#include "platform/ui/PickerOverlayWindow.h"

#include <QFontMetrics>
#include <QPainter>

#include "platform/ui/WindowLayer.h"

namespace qv {
namespace {

constexpr int kLabelPadding = 8;
constexpr int kBannerTop = 24;
const QColor kBannerBackground{0x20, 0x20, 0x24};
const QColor kLabelText{0xff, 0xff, 0xff};

} // namespace

PickerOverlayWindow::PickerOverlayWindow(Style style, const QString& title, const QString& objectName)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus), style_(style) {
    setWindowTitle(title);
    setObjectName(objectName);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose, false);
    makeNonActivatingPanel(this);
    setClickThrough(this, true);
    setOnAllWorkspaces(this, true);
    setWindowLevel(this, WindowLevel::screenSaver);
}

// Reshapes explicitly because a pure move brings no resize event, and a hidden widget gets its own
// only once shown.
void PickerOverlayWindow::setFrame(const QRect& frame) {
    setGeometry(frame);
    reshape();
}

void PickerOverlayWindow::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    reshape();
    update();
}

QRect PickerOverlayWindow::labelRect() const {
    if (text_.isEmpty()) {
        return {};
    }
    const QFontMetrics metrics(font());
    const QSize size = metrics.size(Qt::TextSingleLine, text_) + QSize(2 * kLabelPadding, 2 * kLabelPadding);
    if (style_ == Style::banner) {
        // Centred across the width: text measuring 100 by 16 makes a box of 116 by 32, at x = 242
        // in a window 600 wide.
        return QRect(QPoint((width() - size.width()) / 2, kBannerTop), size);
    }
    return QRect(QPoint(kOutlineWidth, kOutlineWidth), size).intersected(rect());
}

QRegion PickerOverlayWindow::shape() const {
    QRegion region(labelRect());
    if (style_ == Style::outline) {
        const QRect outer = rect();
        // The window less its inside: at 100 by 50, a hole of 92 by 42 starting at (4, 4) is cut
        // out.
        region += QRegion(outer).subtracted(
            QRegion(outer.adjusted(kOutlineWidth, kOutlineWidth, -kOutlineWidth, -kOutlineWidth)));
    }
    return region;
}

void PickerOverlayWindow::reshape() {
    const QRegion region = shape();
    // An empty mask means "no mask" to Qt: keep one pixel so an empty banner stays invisible.
    setMask(region.isEmpty() ? QRegion(0, 0, 1, 1) : region);
}

void PickerOverlayWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reshape();
}

void PickerOverlayWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (style_ == Style::outline) {
        // Filling everything is enough, since the mask leaves only ring and label on screen.
        painter.fillRect(rect(), kOutlineColor);
    }
    const QRect label = labelRect();
    if (!label.isEmpty()) {
        painter.fillRect(label, style_ == Style::outline ? kOutlineColor : kBannerBackground);
        painter.setPen(kLabelText);
        painter.drawText(label, Qt::AlignCenter, text_);
    }
}

} // namespace qv
