#include "settings/SettingsPage.h"

#include "coreui/ButtonStyles.h"
#include "coreui/Palette.h"
#include "platform/ui/IconProvider.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

namespace qv {
namespace {

QString colourCss(const QColor& colour, double opacity) {
    QColor c = colour.isValid() ? colour : QColor(Qt::white);
    c.setAlphaF(opacity);
    return QStringLiteral("color: rgba(%1, %2, %3, %4);")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

QLabel* text(const std::string& value, int pixelSize, double opacity) {
    auto* label = new QLabel(QString::fromStdString(value));
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    label->setStyleSheet(colourCss(Palette::section(), opacity));
    // Long texts wrap, so the controls at the trailing edge always stay in view.
    label->setWordWrap(true);
    return label;
}

} // namespace

SwitchToggle::SwitchToggle(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void SwitchToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF pill = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor track = isChecked() ? QColor(0x0a, 0x84, 0xff) : QColor(255, 255, 255, 40);
    if (!isEnabled()) {
        track.setAlphaF(track.alphaF() * 0.4);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(track);
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    const double knob = pill.height() - 4;
    const double x = isChecked() ? pill.right() - 2 - knob : pill.left() + 2;
    painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(200, 200, 200));
    painter.drawEllipse(QRectF(x, pill.top() + 2, knob, knob));
}

SwitchToggle* boundSwitch(Setting<bool>& setting, std::vector<ObserverToken>& tokens) {
    auto* control = new SwitchToggle;
    control->setChecked(setting.get());
    QObject::connect(control, &QAbstractButton::toggled, control, [&setting](bool on) {
        if (setting.get() != on) {
            setting.set(on);
        }
    });
    tokens.push_back(setting.observe([control](const bool& on) { control->setChecked(on); }));
    return control;
}

RowCard::RowCard(const std::string& symbol, int symbolSize, const std::string& title, QWidget* control,
                 QWidget* parent)
    : QWidget(parent), row_(new QHBoxLayout(this)), column_(new QVBoxLayout), secondLine_(nullptr) {
    setMinimumHeight(55);
    // Some room above and below, so a title with a second line does not touch the card's edges.
    row_->setContentsMargins(20, 10, 20, 10);
    auto* icon = new QLabel;
    icon->setFixedWidth(30);
    if (const QIcon image = IconProvider::icon(symbol); !image.isNull()) {
        icon->setPixmap(IconProvider::tinted(image, QSize(symbolSize, symbolSize), Palette::section()));
    }
    icon->setObjectName(QString::fromStdString(symbol));
    row_->addWidget(icon);
    column_->setSpacing(2);
    auto* titleLabel = text(title, 16, 1.0);
    titleLabel->setObjectName(QStringLiteral("title"));
    column_->addWidget(titleLabel);
    // The texts take the room (wrapping only when they must); the flexible space keeps a sliver.
    row_->addLayout(column_, 10);
    afterTextIndex_ = row_->count();
    row_->addStretch(1);
    if (control) {
        // Stock controls (pickers, buttons) in the look of the other windows, not the light desktop one.
        control->setStyleSheet(darkControlsStyleSheet());
        row_->addWidget(control);
    }
}

void RowCard::setSecondLine(const QString& value) {
    if (value.isEmpty()) {
        if (secondLine_) {
            column_->removeWidget(secondLine_);
            delete secondLine_;
            secondLine_ = nullptr;
        }
        return;
    }
    if (!secondLine_) {
        // Readable on the dark card, still quieter than the title.
        secondLine_ = text({}, 13, 0.6);
        secondLine_->setObjectName(QStringLiteral("secondLine"));
        column_->addWidget(secondLine_);
    }
    secondLine_->setText(value);
}

void RowCard::addAfterText(QWidget* widget, int gap) {
    // Something follows the texts: they keep their own width and the flexible space takes the rest.
    row_->setStretchFactor(column_, 0);
    widget->setStyleSheet(darkControlsStyleSheet());
    row_->insertSpacing(afterTextIndex_++, gap);
    row_->insertWidget(afterTextIndex_++, widget);
}

void RowCard::setTitleIndent(int gap) {
    row_->insertSpacing(1, gap);
    ++afterTextIndex_;
}

void RowCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 13));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

SettingsPage::SettingsPage(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    column_ = new QVBoxLayout(content);
    column_->setContentsMargins(20, 20, 20, 40);
    column_->setAlignment(Qt::AlignTop);
    setWidget(content);
    viewport()->setAutoFillBackground(false);
    // The scroll bar in the look of the other windows (the rows style their own controls).
    verticalScrollBar()->setStyleSheet(darkControlsStyleSheet());
}

void SettingsPage::addHeading(const std::string& value) {
    column_->addWidget(text(value, 16, 0.5));
}

void SettingsPage::addGap(int height) {
    column_->addSpacing(height);
}

RowCard* SettingsPage::addRow(const std::string& symbol, int symbolSize, const std::string& title,
                              QWidget* control) {
    auto* card = new RowCard(symbol, symbolSize, title, control);
    column_->addWidget(card);
    return card;
}

void SettingsPage::finish() {
    column_->addStretch(1);
}

} // namespace qv
