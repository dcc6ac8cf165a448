/*
 * Shows the shape and pen buttons of the camera bubble and turns their clicks into preference or
 * drawing-mode changes. The look is derived from the preferences and the view model in refresh(),
 * which runs at construction, after a click, when the pointer enters or leaves a button, and when
 * an observer fires. The click handlers change the underlying state first and refresh afterwards.
 * The model is held weakly: once it is gone, the pen button draws as inactive and its clicks do
 * nothing.
 */
#include "widget/annotation/CameraBubbleCornerControls.h"

#include "coreui/ButtonStyles.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/IconProvider.h"
#include "widget/annotation/ControlPlate.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>

namespace qv {

namespace {

constexpr char kShapeKey[] = "cameraBubbleShape";
constexpr char kAnnotationEnabledKey[] = "annotationEnabled";
constexpr int kButtonSize = 24;

// The channels are packed red, green, blue, alpha from the top byte down: 0xFF8000FF gives red
// 255, green 128, blue 0 and alpha 255.
QColor rgbaColor(std::uint32_t rgba) {
    return QColor((rgba >> 24) & 0xff, (rgba >> 16) & 0xff, (rgba >> 8) & 0xff, rgba & 0xff);
}

QColor whitePlate(bool hovered) {
    QColor white(Qt::white);
    white.setAlphaF(hovered ? 1.0 : 0.7);
    return white;
}

/// The icon theme has no plain shapes: the outline of a circle, or of a square with rounded corners, drawn
/// here (the button tints it).
QIcon shapeIcon(bool circle) {
    const QIcon themed = IconProvider::icon(circle ? "circle" : "square");
    if (!themed.isNull()) {
        return themed;
    }
    QPixmap pixmap(48, 48);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 5));
    // The 5-wide pen is centred on the box edge, so the outline spans 2.5 to 45.5 and is not cut
    // off by the 48-pixel pixmap.
    const QRectF box(5, 5, 38, 38);
    if (circle) {
        painter.drawEllipse(box);
    } else {
        painter.drawRoundedRect(box, 7, 7);
    }
    return QIcon(pixmap);
}

} // namespace

bool isSquircleShape(const UserDefaults& defaults) {
    return defaults.stringValue(kShapeKey).value_or("circle") == "squircle";
}

CameraBubbleCornerControls::CameraBubbleCornerControls(std::shared_ptr<WidgetViewModel> model,
                                                       UserDefaults& defaults, Executor& main,
                                                       QWidget* parent)
    : QWidget(parent), model_(model), defaults_(defaults) {
    setObjectName("CameraBubbleCornerControls");
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    // Margins and spacing add up to the fixed widths in the header: 5 + 24 + 5 = 34 for one
    // button, 5 + 24 + 5 + 24 + 5 = 63 for two.
    row->setContentsMargins(5, 5, 5, 5);
    row->setSpacing(5);
    row->setAlignment(Qt::AlignCenter);

    shapeButton_ = new StyledButton(
        ButtonStyle::miniControlButtonSmall(whitePlate(false), Qt::black, kButtonSize), this);
    shapeButton_->setObjectName("CameraBubbleShapeButton");
    shapeButton_->setFocusPolicy(Qt::NoFocus);
    shapeButton_->setIconSize(QSize(12, 12));
    shapeButton_->installEventFilter(this);
    connect(shapeButton_, &QAbstractButton::clicked, this, [this] { toggleShape(); });
    row->addWidget(shapeButton_);

    // The pointer goes null with the widget, so a preference notification that reaches `main`
    // afterwards does nothing.
    QPointer<CameraBubbleCornerControls> self(this);
    auto refreshLater = [self] {
        if (self) {
            self->refresh();
        }
    };
    tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
        UserDefaults::kDidChangeNotification, main, [refreshLater](const Notification&) { refreshLater(); }));
    AnnotationModel& annotation = model->annotationState();
    tokens_.push_back(annotation.isAnnotating().observe([this](const bool&) { refresh(); }));
    tokens_.push_back(annotation.selectedColor().observe([this](const std::uint32_t&) { refresh(); }));
    refresh();
}

CameraBubbleCornerControls::~CameraBubbleCornerControls() {
    // The annotation observers capture a bare this, so they are let go before any part of the
    // widget is torn down.
    tokens_.clear();
}

int CameraBubbleCornerControls::preferredWidth() const {
    // Reads the preference rather than penButton_, so a caller that lays the strip out before
    // refresh() has run already gets the new width.
    return defaults_.boolValue(kAnnotationEnabledKey).value_or(false) ? kTwoButtonWidth : kOneButtonWidth;
}

void CameraBubbleCornerControls::refresh() {
    const bool squircle = isSquircleShape(defaults_);
    // The symbol names the shape a click leads to, not the current one, so a squircle bubble shows
    // a circle. The property starts out empty, which makes the first call set the icon.
    if (shapeButton_->property("symbol").toString() != (squircle ? "circle" : "square")) {
        shapeButton_->setIcon(shapeIcon(squircle));
    }
    shapeButton_->setProperty("symbol", squircle ? "circle" : "square");
    shapeButton_->setToolTip(squircle ? "Switch to a circle" : "Switch to a squircle");
    ButtonStyle shapeStyle = shapeButton_->buttonStyle();
    shapeStyle.backgroundColor = whitePlate(shapeButton_->underMouse());
    shapeButton_->setButtonStyle(shapeStyle);

    const bool penShown = defaults_.boolValue(kAnnotationEnabledKey).value_or(false);
    if (penShown && !penButton_) {
        penButton_ = new StyledButton(
            ButtonStyle::miniControlButtonSmall(whitePlate(false), Qt::black, kButtonSize), this);
        penButton_->setObjectName("CameraBubblePenButton");
        penButton_->setFocusPolicy(Qt::NoFocus);
        penButton_->setIconSize(QSize(13, 13));
        penButton_->installEventFilter(this);
        penButton_->setIcon(IconProvider::icon("pencil.tip"));
        penButton_->setProperty("symbol", "pencil.tip");
        connect(penButton_, &QAbstractButton::clicked, this, [this] { togglePen(); });
        layout()->addWidget(penButton_);
        // A child added to a parent that is already visible stays hidden until it is shown.
        penButton_->show();
    } else if (!penShown && penButton_) {
        // togglePen() calls refresh() from inside this button's own click, so the button is only
        // hidden here and deleted once control is back in the event loop.
        layout()->removeWidget(penButton_);
        penButton_->hide();
        penButton_->deleteLater();
        penButton_ = nullptr;
    }
    if (penButton_) {
        const auto model = model_.lock();
        const bool drawing = model && model->annotationState().isAnnotating().get();
        ButtonStyle style = penButton_->buttonStyle();
        if (drawing) {
            style.backgroundColor = rgbaColor(model->annotationState().selectedColor().get());
            style.foregroundColor = Qt::white;
        } else {
            style.backgroundColor = whitePlate(penButton_->underMouse());
            style.foregroundColor = Qt::black;
        }
        penButton_->setButtonStyle(style);
        penButton_->setToolTip(drawing ? "Stop drawing" : "Draw on screen");
    }
    setFixedSize(preferredWidth(), kHeight);
    update();
}

void CameraBubbleCornerControls::toggleShape() {
    defaults_.set(kShapeKey, isSquircleShape(defaults_) ? "circle" : "squircle");
    refresh();
}

void CameraBubbleCornerControls::togglePen() {
    const auto model = model_.lock();
    if (!model) {
        return;
    }
    if (model->annotationState().isAnnotating().get()) {
        model->deactivateAnnotation();
    } else {
        model->activateAnnotation();
    }
    refresh();
}

bool CameraBubbleCornerControls::eventFilter(QObject* watched, QEvent* event) {
    // The plates brighten while the pointer is over them.
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        // The filter runs before the button handles the event; queuing puts the refresh after
        // that.
        QMetaObject::invokeMethod(
            this, [this] { refresh(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void CameraBubbleCornerControls::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintControlPlate(painter, rect());
}

} // namespace qv
