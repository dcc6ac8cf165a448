/*
 * Builds the fonts, colours, labels, symbol images and plates from which the pages of the uploads
 * window are put together. The font helpers all go through systemFont, and the colour helpers
 * through withOpacity. symbolPixmap asks the icon set first and falls back to drawnSymbol, which
 * paints a disc and erases a mark from it.
 */
#include "uploads/UploadsStyle.h"

#include "platform/ui/IconProvider.h"

#include <QPainter>

#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace qv::uploads {

QFont systemFont(double pixelSize, QFont::Weight weight) {
    QFont font;
    // setPixelSize takes an int, so a fraction is dropped: 11.9 becomes 11.
    font.setPixelSize(static_cast<int>(pixelSize));
    font.setWeight(weight);
    return font;
}

QFont titleFont(QFont::Weight weight) {
    return systemFont(22, weight);
}

QFont title2Font() {
    return systemFont(17);
}

QFont title3Font(QFont::Weight weight) {
    return systemFont(15, weight);
}

QFont subheadlineFont() {
    return systemFont(11);
}

namespace {
QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}
} // namespace

QColor white(double opacity) {
    return withOpacity(Qt::white, opacity);
}
QColor green(double opacity) {
    return withOpacity(QColor(0x30, 0xD1, 0x58), opacity);
}
QColor orange(double opacity) {
    return withOpacity(QColor(0xFF, 0x9F, 0x0A), opacity);
}
QColor red(double opacity) {
    return withOpacity(QColor(0xFF, 0x45, 0x3A), opacity);
}
QColor yellow(double opacity) {
    return withOpacity(QColor(0xFF, 0xD6, 0x0A), opacity);
}
QColor blue(double opacity) {
    return withOpacity(QColor(0x0A, 0x84, 0xFF), opacity);
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
    // QLabel's default guesses the format, and text that looks like HTML would be rendered as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    return label;
}

namespace {

// Symbols the icon set lacks, drawn here: a filled circle with a mark cut out of it.
QPixmap drawnSymbol(std::string_view symbolName, int side, const QColor& color) {
    const qreal ratio = 2.0;
    // Twice the pixels at a device pixel ratio of 2: a side of 18 gives a 36 by 36 pixmap, while
    // the painter still works in coordinates from 0 to 18.
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const QRectF box(0.5, 0.5, side - 1.0, side - 1.0);
    painter.drawEllipse(box);
    // Clear mode makes whatever is drawn next transparent, so the pen's colour does not matter and
    // the mark shows what lies behind the symbol.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    // A ninth of the side, but at least 1.2: a side of 18 gives 2.0, while 9 would give 1.0 and is
    // raised to 1.2.
    QPen pen(Qt::black, std::max(1.2, side / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF c = box.center();
    const qreal r = side * 0.28;
    if (symbolName == "staroflife.circle.fill") {
        for (int i = 0; i < 3; ++i) {
            // Three diameters at 90, 150 and 210 degrees make a star of six arms.
            const qreal a = i * M_PI / 3.0 + M_PI / 2.0;
            painter.drawLine(c + QPointF(r * std::cos(a), r * std::sin(a)),
                             c - QPointF(r * std::cos(a), r * std::sin(a)));
        }
    } else if (symbolName == "tv.circle.fill") {
        painter.drawRoundedRect(QRectF(c.x() - r, c.y() - r * 0.7, 2 * r, r * 1.3), 1, 1);
    } else if (symbolName == "waveform.circle.fill") {
        const qreal heights[] = {0.4, 0.9, 0.6, 1.0, 0.5};
        for (int i = 0; i < 5; ++i) {
            // The bars stand at -0.9r, -0.45r, 0, 0.45r and 0.9r from the centre, each reaching
            // its share of r both up and down.
            const qreal x = c.x() + (i - 2) * r * 0.45;
            painter.drawLine(QPointF(x, c.y() - r * heights[i]), QPointF(x, c.y() + r * heights[i]));
        }
    } else {
        // Any other name gets an upward arrow: y grows downwards, so c - (0, r) is the tip, where
        // both head strokes start.
        painter.drawLine(c + QPointF(0, r), c - QPointF(0, r));
        painter.drawLine(c - QPointF(0, r), c + QPointF(-r * 0.7, -r * 0.3));
        painter.drawLine(c - QPointF(0, r), c + QPointF(r * 0.7, -r * 0.3));
    }
    return pixmap;
}

} // namespace

QPixmap symbolPixmap(const std::string& symbolName, int side, const QColor& color) {
    const QIcon icon = IconProvider::icon(symbolName);
    if (icon.isNull()) {
        return drawnSymbol(symbolName, side, color);
    }
    return IconProvider::tinted(icon, QSize(side, side), color);
}

QLabel* makeSymbol(const std::string& symbolName, int side, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedSize(side, side);
    label->setPixmap(symbolPixmap(symbolName, side, color));
    return label;
}

Plate::Plate(QColor fill, double radius, QWidget* parent) : QWidget(parent), fill_(fill), radius_(radius) {}

void Plate::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    if (radius_ > 0) {
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    } else {
        painter.drawRect(rect());
    }
}

} // namespace qv::uploads
