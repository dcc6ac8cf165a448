/*
 * Describes button looks as plain values and draws buttons from them. The factories fill a
 * ButtonStyle with a kind and the colours or size that kind uses; its query methods switch on the
 * kind to give plate, label colour, corner radius and size. StyledButton holds one style, applies
 * its size rules to the widget, records hover in it and asks it again at each paint, so a hover
 * change needs no more than a repaint. Apart from that there is a style sheet for stock controls
 * and a row widget.
 */
#include "coreui/ButtonStyles.h"

#include "coreui/Palette.h"
#include "platform/ui/IconProvider.h"

#include <algorithm>

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {
ButtonStyle ofKind(ButtonStyle::Kind kind) {
    ButtonStyle style;
    style.kind = kind;
    return style;
}
} // namespace

ButtonStyle ButtonStyle::recordIconTypeButton() {
    return ofKind(Kind::recordIconType);
}
ButtonStyle ButtonStyle::recordButton() {
    return ofKind(Kind::record);
}
ButtonStyle ButtonStyle::overlayButton(QColor color, QColor fontColor) {
    ButtonStyle style = ofKind(Kind::overlay);
    style.color = color;
    style.fontColor = fontColor;
    return style;
}
ButtonStyle ButtonStyle::updateResButton() {
    return ofKind(Kind::updateRes);
}
ButtonStyle ButtonStyle::miniControlButton(QColor backgroundColor, QColor foregroundColor, int size) {
    ButtonStyle style = ofKind(Kind::miniControl);
    style.backgroundColor = backgroundColor;
    style.foregroundColor = foregroundColor;
    style.size = size;
    return style;
}
ButtonStyle ButtonStyle::miniControlButtonSmall(QColor backgroundColor, QColor foregroundColor, int size) {
    ButtonStyle style = miniControlButton(backgroundColor, foregroundColor, size);
    // The small variant shares colours and size with the normal one; the kind changes just the
    // corner radius, 100 instead of 12 before clamping.
    style.kind = Kind::miniControlSmall;
    return style;
}

namespace {
QColor withOpacity(QColor color, double opacity) {
    // Multiplies the alpha instead of replacing it, so a translucent colour stays translucent: 0.5
    // at opacity 0.7 becomes 0.35.
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}
} // namespace

std::optional<QColor> ButtonStyle::plate() const {
    switch (kind) {
    case Kind::recordIconType:
        return std::nullopt;
    case Kind::record:
        return withOpacity(Palette::customRed(), hover ? 0.8 : 1.0);
    case Kind::overlay:
        return withOpacity(color, hover ? 0.7 : 1.0);
    case Kind::updateRes:
        // Without hover this is a fully transparent plate, not a missing one; paintEvent() still
        // fills it, with no visible effect.
        return withOpacity(Qt::black, hover ? 0.3 : 0.0);
    case Kind::miniControl:
    case Kind::miniControlSmall:
        return backgroundColor;
    }
    // Reached only if kind holds a value outside the enum. With no default case, a compiler can
    // warn when a new kind is not handled.
    return std::nullopt;
}

std::optional<QColor> ButtonStyle::labelColor() const {
    switch (kind) {
    case Kind::recordIconType:
        return std::nullopt;
    case Kind::record:
        return Palette::mainFont();
    case Kind::overlay:
        return fontColor;
    case Kind::updateRes:
        return QColor(Qt::white);
    case Kind::miniControl:
    case Kind::miniControlSmall:
        return foregroundColor;
    }
    return std::nullopt;
}

double ButtonStyle::cornerRadius(const QSizeF& size) const {
    double radius = 0;
    switch (kind) {
    case Kind::recordIconType:
        radius = 0;
        break;
    case Kind::record:
        radius = 10;
        break;
    case Kind::overlay:
        radius = 6;
        break;
    case Kind::updateRes:
        radius = 4;
        break;
    case Kind::miniControl:
        radius = 12;
        break;
    case Kind::miniControlSmall:
        radius = 100;
        break;
    }
    // Keeps the corners from overlapping. A small mini control of side 24 asks for 100 and gets
    // 12, a circle; a normal one of side 40 keeps its 12.
    return std::min({radius, size.width() / 2, size.height() / 2});
}

QSize ButtonStyle::sizeFor(const QSize& labelSize) const {
    switch (kind) {
    case Kind::recordIconType:
        // Caps each side separately and adds no padding: a label of 80 by 40 gives 52 by 40.
        return {std::min(labelSize.width(), 52), std::min(labelSize.height(), 52)};
    case Kind::record:
        return {labelSize.width(), 44};
    case Kind::overlay:
        // paintEvent() centres the label, so the extra 30 becomes 15 on each side: a label 60 wide
        // gives a button of 90 by 32.
        return {labelSize.width() + 30, 32};
    case Kind::updateRes:
        return {labelSize.width() + 10, 21};
    case Kind::miniControl:
    case Kind::miniControlSmall:
        return {size, size};
    }
    return labelSize;
}

StyledButton::StyledButton(ButtonStyle style, QWidget* parent) : QAbstractButton(parent), style_(style) {
    setAttribute(Qt::WA_Hover);
    // style_ is already initialised here because setButtonStyle() carries the old hover flag over
    // and would otherwise discard the one passed in.
    setButtonStyle(style);
}

StyledButton::StyledButton(ButtonStyle style, const QString& text, QWidget* parent)
    : StyledButton(style, parent) {
    setText(text);
}

void StyledButton::setButtonStyle(const ButtonStyle& style) {
    const bool hover = style_.hover;
    style_ = style;
    // Hover belongs to the widget, not to the new style. Taking the caller's flag would lose the
    // highlight under a resting pointer until it left and entered again.
    style_.hover = hover;
    switch (style_.kind) {
    case ButtonStyle::Kind::record:
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setMaximumHeight(44);
        break;
    case ButtonStyle::Kind::miniControl:
    case ButtonStyle::Kind::miniControlSmall:
        setFixedSize(style_.size, style_.size);
        break;
    case ButtonStyle::Kind::recordIconType:
        setMaximumSize(52, 52);
        break;
    case ButtonStyle::Kind::overlay:
    case ButtonStyle::Kind::updateRes:
        // Never narrower than the label needs.
        setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        break;
    }
    // The size hint depends on the style, so the surrounding layout is told to ask for it again;
    // update() alone would repaint at the old size.
    updateGeometry();
    update();
}

QSize StyledButton::labelSize() const {
    const QFontMetrics metrics(font());
    int width = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
    int height = metrics.height();
    if (!icon().isNull()) {
        // The gap of 4 counts only between an icon and a text: an icon of 16 and a text of 50
        // measure 70. paintEvent() advances by the same amounts, so both must change together or
        // the content goes off centre.
        width += iconSize().width() + (text().isEmpty() ? 0 : 4);
        height = std::max(height, iconSize().height());
    }
    return {width, height};
}

QSize StyledButton::sizeHint() const {
    return style_.sizeFor(labelSize());
}

void StyledButton::enterEvent(QEnterEvent* event) {
    style_.hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void StyledButton::leaveEvent(QEvent* event) {
    style_.hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void StyledButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so it fades plate, icon and text alike.
    painter.setOpacity(isDown() ? 0.8 : 1.0);
    const QRectF bounds = rect();
    if (auto fill = style_.plate()) {
        QPainterPath plate;
        const double radius = style_.cornerRadius(bounds.size());
        plate.addRoundedRect(bounds, radius, radius);
        painter.fillPath(plate, *fill);
    }
    const QColor label = style_.labelColor().value_or(palette().color(QPalette::ButtonText));
    const QSize content = labelSize();
    // Centres icon and text as one block; content of 60 in a button of 90 starts at x 15. When the
    // content is wider than the button, x turns negative and the block sticks out equally on both
    // sides.
    QPointF origin((bounds.width() - content.width()) / 2, (bounds.height() - content.height()) / 2);
    if (!icon().isNull()) {
        const QRect iconRect(QPoint(int(origin.x()), int((bounds.height() - iconSize().height()) / 2)),
                             iconSize());
        // A style with a label colour recolours the icon to match its text; without one the icon
        // keeps its own colours and just the text uses the palette's colour.
        if (auto color = style_.labelColor()) {
            painter.drawPixmap(iconRect, IconProvider::tinted(icon(), iconSize(), *color));
        } else {
            icon().paint(&painter, iconRect);
        }
        origin.rx() += iconSize().width() + (text().isEmpty() ? 0 : 4);
    }
    if (!text().isEmpty()) {
        painter.setPen(label);
        painter.setFont(font());
        // The rectangle spans the full height, so the text is centred vertically on its own and
        // does not depend on the icon's height.
        painter.drawText(QRectF(origin.x(), 0, bounds.width() - origin.x(), bounds.height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text());
    }
}

QString darkControlsStyleSheet() {
    // Writes the alpha as an integer from 0 to 255, as Qt style sheets accept it: an opaque colour
    // at opacity 0.4 gets 102.
    const auto css = [](QColor color, double opacity = 1.0) {
        color.setAlphaF(color.alphaF() * opacity);
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(color.red())
            .arg(color.green())
            .arg(color.blue())
            .arg(color.alpha());
    };
    const QColor label = Palette::mainFont().isValid() ? Palette::mainFont() : QColor(Qt::white);
    const QColor plate(Qt::white);
    // The chevron is an image of the kit's catalogue, which the palette's first use makes available.
    (void)Palette::color("MainFont");
    // One arg() call fills %1 to %9 in the order of its arguments, and a placeholder may recur: %1
    // is both the button plate and the border of the pop-up list. Inserting a value means
    // renumbering the ones after it.
    return QStringLiteral(
               "QPushButton { background: %1; color: %2; border: none; border-radius: 6px;"
               " padding: 5px 14px; min-height: 18px; }"
               "QPushButton:hover { background: %3; }"
               "QPushButton:pressed { background: %4; }"
               "QPushButton:checked { background: %5; }"
               "QPushButton:disabled { color: %6; }"
               "QComboBox { background: %1; color: %2; border: none; border-radius: 6px;"
               " padding: 4px 8px; min-height: 18px; }"
               "QComboBox:hover { background: %3; }"
               "QComboBox::drop-down { border: none; width: 18px; }"
               "QComboBox::down-arrow { image: url(:/qv/coreui/assets/chevron-down.svg); width: 10px;"
               " height: 10px; }"
               "QComboBox QAbstractItemView { background: %7; color: %2; border: 1px solid %1;"
               " selection-background-color: %8; selection-color: %2; outline: 0; padding: 4px; }"
               "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
               "QScrollBar::handle:vertical { background: %9; border-radius: 4px; min-height: 24px; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(css(plate, 0.10), css(label), css(plate, 0.16), css(plate, 0.07), css(plate, 0.28),
             css(label, 0.4), css(QColor(0x2a, 0x2a, 0x2c)), css(QColor(0x0a, 0x84, 0xff)), css(plate, 0.35));
}

CenteredLabeledContent::CenteredLabeledContent(QWidget* label, QWidget* content, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 4, 4, 4);
    row->addWidget(label, 0, Qt::AlignVCenter);
    // The stretch takes the spare width, which pushes the two widgets to opposite edges.
    row->addStretch(1);
    row->addWidget(content, 0, Qt::AlignVCenter);
}

} // namespace qv
