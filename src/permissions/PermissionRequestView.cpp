/*
 * Lays out a fixed-size welcome screen with two permission rows and a continue button, and keeps
 * them in step with a shared data source. The statuses in the source are the one truth: a row's
 * button starts a request there, the status observers post refresh() to the main executor, and
 * refresh() copies the values into the plates, the buttons and the dimming. Showing the view
 * starts the source's background check; hiding or destroying the view stops it. A click on
 * continue goes to proceed(), which reads the statuses again and either records the screen as
 * shown or raises an alert.
 */
#include "permissions/PermissionRequestView.h"

#include "coreui/AsyncButton.h"
#include "coreui/ButtonStyles.h"
#include "coreui/Drawing.h"
#include "coreui/Palette.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/IconProvider.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

// Stays outside namespace qv because Q_INIT_RESOURCE declares a global function, which would not
// link from inside a namespace.
static void initPermissionResources() {
    Q_INIT_RESOURCE(permissions);
}

namespace qv {

namespace {

// Tied to kSize in the header: 80 + 380 + 380 + 80 gives its width of 920, so a change here or to
// kColumnWidth needs one there too.
constexpr int kPadding = 80;
constexpr int kColumnWidth = 380;
constexpr int kBodyPixelSize = 13;
constexpr int kHeadlinePixelSize = 22;
constexpr int kTitle2PixelSize = 17;
constexpr int kPanelPadding = 16;
constexpr double kPanelRadius = 16;
constexpr int kRowGap = 20;
// Shared by the plate, the push button around it and the AsyncButton around that; all three must
// agree or the plate no longer fills the clickable area.
constexpr QSize kStatusPlateSize{72, 32};
constexpr double kStatusPlateRadius = 8;
// The dimmed text of macOS's dark look: the secondary label colour (white at 0.55), here at half opacity.
constexpr double kSecondaryAlpha = 0.55;

QColor white(double alpha) {
    QColor colour(Qt::white);
    colour.setAlphaF(alpha);
    return colour;
}

// Works on its own copy of the font, so one base font can serve several labels of different size
// and weight.
QFont sized(QFont font, int pixelSize, QFont::Weight weight) {
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// The colour goes into the label's own palette, so neither the parent nor sibling labels change.
// With `wrap` false the text stays on one line and the label asks for its full width.
QLabel* textLabel(const QString& text, const QFont& font, const QColor& colour, bool wrap, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colour);
    label->setPalette(colours);
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    return label;
}

/// A group of rows: each row padded on its own rounded panel.
class Panel final : public QWidget {
public:
    // Adding `content` to the layout makes it a child of the panel, which then owns it; callers
    // can pass a widget that has no parent yet.
    Panel(QWidget* content, QWidget* parent) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(kPanelPadding, kPanelPadding, kPanelPadding, kPanelPadding);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath panel;
        panel.addRoundedRect(QRectF(rect()), kPanelRadius, kPanelRadius);
        painter.fillPath(panel, white(0.1));
    }
};

/// One permission: its symbol, title and explanation at the leading edge, `accessory` at the trailing edge.
QWidget* permissionRow(const char* imageName, int imageSize, const QString& title, const QString& subtitle,
                       QWidget* accessory, const QFont& base) {
    auto* label = new QWidget;
    auto* line = new QHBoxLayout(label);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(0);
    auto* icon = new QLabel(label);
    icon->setPixmap(
        IconProvider::tinted(IconProvider::icon(imageName), QSize(imageSize, imageSize), Qt::white));
    // The rows use symbols of 18 and 16 points; a shared minimum of 30 makes both rows' texts
    // start at the same distance from the edge.
    icon->setMinimumWidth(30);
    icon->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    line->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    texts->addWidget(textLabel(title, sized(base, kBodyPixelSize, QFont::Medium), white(1), false, label));
    // The alpha comes to 0.55 * 0.5 = 0.275, against 1 for the title above it.
    texts->addWidget(textLabel(subtitle, sized(base, kBodyPixelSize, QFont::Normal),
                               white(kSecondaryAlpha * 0.5), false, label));
    line->addLayout(texts);
    line->addStretch(1);
    return new CenteredLabeledContent(label, accessory);
}

// Runs detached from the view, which may be gone before the user answers. It therefore takes just
// the presenter pointer, and that presenter has to live until the alert is done.
Task<void> showRequiredAlert(AlertPresenter* alerts) {
    co_await onMain();
    Alert alert;
    alert.messageText = "Permissions required";
    alert.informativeText = "Please allow the required permissions to continue";
    alert.style = Alert::Style::warning;
    alert.buttons = {"OK"};
    co_await (alerts != nullptr ? *alerts : AlertPresenter::shared()).ask(std::move(alert));
}

} // namespace

/// A request button's face: its title on a 72 x 32 plate coloured by the status.
class PermissionRequestView::StatusPlate final : public QWidget {
public:
    explicit StatusPlate(PermissionStatus status) : status_(status) {
        setFixedSize(kStatusPlateSize);
        setFont(sized(font(), kBodyPixelSize, QFont::Normal));
    }
    void setStatus(PermissionStatus status) {
        // refresh() passes the status on after every change of either permission, so an unchanged
        // value must not cost a repaint.
        if (status != status_) {
            status_ = status;
            update();
        }
    }
    PermissionStatus status() const { return status_; }

protected:
    // Colour and title both derive from status_, so they cannot disagree.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill;
        switch (status_) {
        case PermissionStatus::notRequested:
            fill = white(0.2);
            break;
        case PermissionStatus::rejected:
            fill = QColor::fromRgbF(1, 0, 0);
            break;
        case PermissionStatus::granted:
            fill = Palette::customGreen();
            break;
        }
        QPainterPath plate;
        plate.addRoundedRect(QRectF(rect()), kStatusPlateRadius, kStatusPlateRadius);
        painter.fillPath(plate, fill);
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, buttonTitle(status_));
    }

private:
    PermissionStatus status_;
};

/// "Continue" and an arrow; dimmed until both permissions are granted, but always clickable.
class PermissionRequestView::ContinueButton final : public QAbstractButton {
public:
    explicit ContinueButton(QWidget* parent) : QAbstractButton(parent) {
        QFont title = sized(font(), kTitle2PixelSize, QFont::Medium);
        // The spacing is part of the font before setFont(), so the metrics in sizeHint() and
        // paintEvent() both include it and the measured width matches the drawn text.
        title.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
        setFont(title);
        setText(QStringLiteral("Continue"));
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
    }
    void setDimmed(bool dimmed) {
        if (dimmed != dimmed_) {
            dimmed_ = dimmed;
            update();
        }
    }
    bool dimmed() const { return dimmed_; }

    // Must mirror the geometry in paintEvent(). With a text advance of 70, an ascent of 16 and a
    // font height of 20, the hint is 70 + 5 + 16 = 91 wide and 8 + 20 = 28 high.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + kGap + arrowSide(), kTopPadding + metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Set before anything is drawn, so it fades the title and the arrow alike.
        painter.setOpacity(dimmed_ ? 0.3 : 1.0);
        const QFontMetrics metrics(font());
        // The top 8 points stay empty but still belong to the button and take clicks.
        const QRect line(0, kTopPadding, width(), height() - kTopPadding);
        painter.setFont(font());
        painter.setPen(Qt::white);
        const int textWidth = metrics.horizontalAdvance(text());
        painter.drawText(QRect(line.left(), line.top(), textWidth, line.height()),
                         Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, text());
        const int side = arrowSide();
        const QPixmap arrow =
            IconProvider::tinted(IconProvider::icon("arrow.forward"), QSize(side, side), Qt::white);
        // Centres the arrow on the title's line: with a line height of 20 and a side of 16, it
        // starts at 8 + (20 - 16) / 2 = 10.
        painter.drawPixmap(textWidth + kGap, line.top() + (line.height() - side) / 2, arrow);
    }

private:
    static constexpr int kGap = 5;
    static constexpr int kTopPadding = 8;
    // Follows the title's font, so the arrow grows and shrinks with the text.
    int arrowSide() const { return QFontMetrics(font()).ascent(); }
    bool dimmed_ = true;
};

QString PermissionRequestView::buttonTitle(PermissionStatus status) {
    switch (status) {
    case PermissionStatus::notRequested:
        return QStringLiteral("Allow");
    case PermissionStatus::rejected:
        return QStringLiteral("Rejected");
    case PermissionStatus::granted:
        return QStringLiteral("Granted!");
    }
    // Reached only by a value outside the three enumerators; such a value reads like a request not
    // yet made.
    return QStringLiteral("Allow");
}

// Order matters here: the source is checked before it is dereferenced, the buttons exist before
// the rows that hold them, and refresh() comes last because it touches both plates and all three
// buttons.
PermissionRequestView::PermissionRequestView(std::shared_ptr<PermissionDataSource> source, QWidget* parent,
                                             AlertPresenter* alerts)
    : QWidget(parent), source_(std::move(source)), alerts_(alerts) {
    if (!source_) {
        throw std::invalid_argument("PermissionRequestView needs the permission data source");
    }
    // Has to run before the word mark is loaded from its ":/qv/permissions" path below; resources
    // linked in from a static library are not registered by themselves.
    initPermissionResources();
    setObjectName(QStringLiteral("permissions"));
    setFixedSize(kSize);
    const QFont base = font();

    // Left: the mark and the welcome.
    auto* left = new QWidget(this);
    left->setFixedWidth(kColumnWidth);
    auto* leftStack = new QVBoxLayout(left);
    leftStack->setContentsMargins(0, 0, 0, 0);
    leftStack->setSpacing(0);
    leftStack->addWidget(
        new StretchedImage(QStringLiteral(":/qv/permissions/assets/WordMark.svg"), QSize(137, 30), left), 0,
        Qt::AlignLeading);
    leftStack->addSpacing(32);
    leftStack->addWidget(textLabel(QStringLiteral("Welcome to Quorvia for Linux."),
                                   sized(base, kHeadlinePixelSize, QFont::DemiBold), white(1), true, left));
    leftStack->addSpacing(2);
    leftStack->addWidget(textLabel(QStringLiteral("Let's get you up & running."),
                                   sized(base, kHeadlinePixelSize, QFont::Normal), white(0.5), true, left));
    leftStack->addStretch(1);

    // Right: one panel per permission, then the continue button at the trailing edge.
    auto makeButton = [this](StatusPlate*& plate, PermissionStatus status,
                             Task<void> (PermissionDataSource::*request)()) {
        // `plate` refers to the member pointer, so this assignment also gives refresh() its access
        // to the plate.
        plate = new StatusPlate(status);
        // The button's action holds the source weakly, so it does not prolong the source's life;
        // once the source is gone, a click yields a task that finishes at once.
        std::weak_ptr<PermissionDataSource> weak = source_;
        auto* button = new AsyncButton(
            [weak, request]() -> Task<void> {
                if (auto source = weak.lock()) {
                    return ((*source).*request)();
                }
                // The outer lambda returns a task and is no coroutine itself, so the empty task
                // comes from a nested one. That one captures nothing, so it can outlive the
                // temporary lambda that made it.
                return []() -> Task<void> {
                    co_return;
                }();
            },
            plate, nullptr, nullptr, alerts_);
        QPushButton* push = button->button();
        // From here on the push button loses its own frame, background and margins, since the
        // plate paints the whole face.
        push->setFlat(true);
        push->setFocusPolicy(Qt::NoFocus);
        push->setStyleSheet(
            QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
        push->layout()->setContentsMargins(0, 0, 0, 0);
        push->setMinimumSize(kStatusPlateSize);
        button->setFixedSize(kStatusPlateSize);
        QPalette colours = button->palette();
        colours.setColor(QPalette::ButtonText, Qt::white);
        button->setPalette(colours);
        return button;
    };
    accessibilityButton_ = makeButton(accessibilityPlate_, source_->accessibilityStatus.get(),
                                      &PermissionDataSource::requestAccessibilityPermission);
    accessibilityButton_->setObjectName(QStringLiteral("allow-accessibility"));
    screenButton_ =
        makeButton(screenPlate_, source_->screenStatus.get(), &PermissionDataSource::requestScreenPermission);
    screenButton_->setObjectName(QStringLiteral("allow-screen"));

    auto* right = new QWidget(this);
    right->setFixedWidth(kColumnWidth);
    auto* rightStack = new QVBoxLayout(right);
    rightStack->setContentsMargins(0, 0, 0, 0);
    rightStack->setSpacing(0);
    rightStack->addSpacing(60);
    rightStack->addWidget(new Panel(permissionRow("figure.child.circle", 18, QStringLiteral("Accessibility"),
                                                  QStringLiteral("To capture your mouse movements"),
                                                  accessibilityButton_, base),
                                    right));
    rightStack->addSpacing(kRowGap);
    rightStack->addWidget(
        new Panel(permissionRow("display", 16, QStringLiteral("Screen / Display"),
                                QStringLiteral("So we can record your screen"), screenButton_, base),
                  right));
    // The button's own 8 empty points add to this gap, so the title's line begins 23 points below
    // the panel.
    rightStack->addSpacing(15);
    continueButton_ = new ContinueButton(right);
    continueButton_->setObjectName(QStringLiteral("continue"));
    auto* trailing = new QHBoxLayout;
    trailing->setContentsMargins(0, 0, 0, 0);
    trailing->addStretch(1);
    trailing->addWidget(continueButton_);
    rightStack->addLayout(trailing);
    rightStack->addStretch(1);
    QObject::connect(continueButton_, &QAbstractButton::clicked, this, [this] { proceed(); });

    auto* columns = new QHBoxLayout(this);
    columns->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    columns->setSpacing(0);
    columns->addWidget(left, 0, Qt::AlignTop);
    columns->addWidget(right, 0, Qt::AlignTop);

    // A posted refresh can still be queued when the view is destroyed; the guarded pointer is null
    // by then and the job does nothing.
    QPointer<PermissionRequestView> self(this);
    auto changed = [self](const PermissionStatus&) {
        // Statuses are written on the main thread; the view follows on its next turn.
        MainExecutor::get().post([self] {
            if (self) {
                self->refresh();
            }
        });
    };
    // The tokens are kept in observers_ until the destructor clears them. Both statuses share one
    // callback, as refresh() reads both anyway.
    observers_.push_back(source_->screenStatus.observe(changed));
    observers_.push_back(source_->accessibilityStatus.observe(changed));
    // The plates were built with the current statuses, but the enabled flags and the dimming get
    // their first values here. A permission granted earlier starts with its button disabled.
    refresh();
}

// Observers go first, so stopping the check cannot queue another refresh through them. The check
// is stopped here as well because QWidget's destructor can no longer reach the hideEvent()
// override.
PermissionRequestView::~PermissionRequestView() {
    observers_.clear();
    stopBackgroundCheck();
}

QAbstractButton* PermissionRequestView::continueButton() const {
    return continueButton_;
}

bool PermissionRequestView::continueDimmed() const {
    return continueButton_->dimmed();
}

// Reads the source and not the plates, which may lag behind while a refresh is still queued.
bool PermissionRequestView::bothGranted() const {
    return source_->screenStatus.get() == PermissionStatus::granted &&
           source_->accessibilityStatus.get() == PermissionStatus::granted;
}

// Sets everything from the current values, so running it twice for two queued changes does no
// harm. A rejected permission keeps its button enabled and can be requested again.
void PermissionRequestView::refresh() {
    const PermissionStatus accessibility = source_->accessibilityStatus.get();
    const PermissionStatus screen = source_->screenStatus.get();
    accessibilityPlate_->setStatus(accessibility);
    screenPlate_->setStatus(screen);
    // A granted permission has nothing left to ask.
    accessibilityButton_->setEnabled(accessibility != PermissionStatus::granted);
    screenButton_->setEnabled(screen != PermissionStatus::granted);
    continueButton_->setDimmed(!bothGranted());
}

// Also runs for a dimmed button, since dimming changes only the drawing. The alert is detached, so
// the click handler returns without waiting for an answer.
void PermissionRequestView::proceed() {
    if (bothGranted()) {
        source_->setPermissionScreenWasShownToUser(true);
        return;
    }
    detach(MainExecutor::get(), showRequiredAlert(alerts_));
}

// Qt also sends show events when a minimized window is restored. The timer is stored in the
// source, and the test keeps a second one from being started over it.
void PermissionRequestView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!source_->backgroundCheckTimer()) {
        source_->setBackgroundCheckTimer(source_->startBackgroundCheck());
    }
}

void PermissionRequestView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopBackgroundCheck();
}

// Cancels before clearing, while the source still holds the timer. Once cleared, further calls do
// nothing, so a hide followed by destruction is fine.
void PermissionRequestView::stopBackgroundCheck() {
    if (const auto& timer = source_->backgroundCheckTimer()) {
        timer->cancel();
        source_->setBackgroundCheckTimer(std::nullopt);
    }
}

// The gradient's centre is (0, 448) at full size. The opposite corner is about 1023 points away,
// far past the 600 where the fade ends.
void PermissionRequestView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // From the bottom-leading corner: the dark red fading to black 600 points out.
    fillRadialGradient(painter, rect(), QPointF(0, height()), hexColor("390B13"), hexColor("000000"), 0, 600);
}

} // namespace qv
