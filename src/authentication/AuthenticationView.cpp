/*
 * Draws the sign-in screen and runs what a press of its button starts. The press creates a signIn
 * task, which opens the login page on the main thread, looks up the browser's name on the I/O pool
 * and returns to the main thread to call showOpening. The label is a Plate, which measures and
 * paints its own text, so each text change must also pass the plate's new size on to the button
 * around it. The view may be destroyed during the lookup, so the task holds it through a QPointer.
 */
#include "authentication/AuthenticationView.h"

#include "authentication/AuthenticationDataSource.h"
#include "authentication/DefaultBrowser.h"
#include "coreui/AsyncButton.h"
#include "coreui/Drawing.h"
#include "coreui/Environment.h"
#include "coreui/Palette.h"
#include "platform/async/Hop.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/ThreadPool.h"

#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

// Q_INIT_RESOURCE cannot be used inside a namespace, hence a global function. The constructor
// calls it before loading the logo from the resource path.
static void initAuthenticationResources() {
    Q_INIT_RESOURCE(authentication);
}

namespace qv {

namespace {

// These sizes fix kSignInButtonCentre in the header. The stack is 150 + 86 + 60 = 296 high, so in
// 512 it starts at (512 - 296) / 2 = 108; the plate starts at 108 + 150 + 86 = 344 and its centre
// is 344 + 30 = 374. Change one and that constant must follow.
constexpr int kStackSpacing = 86;
constexpr int kMarkSide = 150;
constexpr int kButtonWidth = 358;
constexpr int kLabelPixelSize = 17;
constexpr int kPaddingVertical = 20;
constexpr int kPaddingHorizontal = 32;
constexpr double kCornerRadius = 16;
constexpr double kPlateOpacity = 0.13;

QString signInTitle() {
    return QStringLiteral("Log in to ") + QString::fromUtf8(logoGlyph.data(), int(logoGlyph.size())) +
           QStringLiteral("Quorvia");
}

// The parameters are taken by value, so the coroutine frame owns its copies and does not depend on
// the button's lambda or on the view. An empty openLoginPage is skipped, and the label still
// changes.
Task<void> signIn(QPointer<AuthenticationView> view, AuthenticationView::Actions actions,
                  std::function<void(AuthenticationView*, std::string)> done) {
    co_await onMain();
    if (actions.openLoginPage) {
        actions.openLoginPage();
    }
    // A child process (xdg-mime) answers: never on the main thread, and once per press rather than per paint.
    auto lookUp =
        actions.browserName ? actions.browserName : std::function<std::string()>(defaultBrowserName);
    std::string name = co_await runBlocking(ThreadPool::io(), std::move(lookUp));
    co_await onMain();
    // The QPointer is null if the screen was closed during the lookup; the name is then dropped.
    // The test and the call both run on the main thread, where widgets are destroyed, so the view
    // cannot vanish between them.
    if (view) {
        done(view, std::move(name));
    }
}

} // namespace

/// The button's label: the text padded on a faint rounded plate.
class AuthenticationView::Plate final : public QWidget {
public:
    explicit Plate(QWidget* parent = nullptr) : QWidget(parent), text_(signInTitle()) {
        QFont labelFont = font();
        labelFont.setPixelSize(kLabelPixelSize);
        labelFont.setWeight(QFont::Medium);
        setFont(labelFont);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    const QString& text() const { return text_; }
    // The size policy is fixed, so the size hint is the size. updateGeometry only tells a
    // surrounding layout that the hint changed, so the resize applies it at once.
    void setText(QString text) {
        text_ = std::move(text);
        updateGeometry();
        resize(sizeHint());
        update();
    }

    // The height of 10000 leaves the text free to grow downwards, while the width stops at 358 - 2
    // * 32 = 294. A text measuring 200 by 20 gives a plate of 264 by 60.
    QSize sizeHint() const override {
        // The button's width bounds the plate: a longer text wraps inside the padding, as the platform's
        // text does in a frame.
        const QRect text = QFontMetrics(font()).boundingRect(QRect(0, 0, kTextWidth, 10000),
                                                             Qt::AlignCenter | Qt::TextWordWrap, text_);
        return {text.width() + 2 * kPaddingHorizontal, text.height() + 2 * kPaddingVertical};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Palette::section();
        fill.setAlphaF(kPlateOpacity);
        QPainterPath plate;
        plate.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
        painter.fillPath(plate, fill);
        painter.setPen(Palette::mainFont());
        painter.setFont(font());
        // The insets and flags must match those in sizeHint, or the text would wrap differently
        // from how it was measured and be cut off.
        painter.drawText(
            rect().adjusted(kPaddingHorizontal, kPaddingVertical, -kPaddingHorizontal, -kPaddingVertical),
            Qt::AlignCenter | Qt::TextWordWrap, text_);
    }

private:
    static constexpr int kTextWidth = kButtonWidth - 2 * kPaddingHorizontal;
    QString text_;
};

// The lambda shares ownership of the source, so the source lives at least as long as any copy of
// these actions. browserName stays empty, which makes signIn use defaultBrowserName.
AuthenticationView::Actions AuthenticationView::actionsFor(std::shared_ptr<AuthenticationDataSource> source) {
    Actions actions;
    actions.openLoginPage = [source] {
        source->apiService().openLoginPage();
    };
    return actions;
}

AuthenticationView::AuthenticationView(Actions actions, QWidget* parent, AlertPresenter* alerts)
    : QWidget(parent), plate_(new Plate) {
    initAuthenticationResources();
    setObjectName(QStringLiteral("sign-in"));
    setFixedSize(kSize);
    QPalette colours = palette();
    colours.setColor(QPalette::ButtonText, Palette::mainFont());
    colours.setColor(QPalette::WindowText, Palette::mainFont());
    setPalette(colours);

    QPointer<AuthenticationView> self(this);
    auto finished = [](AuthenticationView* view, std::string name) {
        view->showOpening(name);
    };
    // This lambda is not a coroutine itself: it copies its captures into signIn's parameters and
    // returns that task.
    button_ =
        new AsyncButton([self, actions, finished]() -> Task<void> { return signIn(self, actions, finished); },
                        plate_, nullptr, nullptr, alerts);
    button_->setObjectName(QStringLiteral("log-in"));
    // A plain button: the plate is all there is to see, and the whole plate takes the click.
    QPushButton* push = button_->button();
    push->setFlat(true);
    push->setFocusPolicy(Qt::NoFocus);
    push->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    push->layout()->setContentsMargins(0, 0, 0, 0);
    // QPushButton derives its size hint from its own text and icon, not from a widget placed
    // inside it, so the plate's size is set as the minimum by hand.
    push->setMinimumSize(plate_->sizeHint());
    button_->setFixedWidth(kButtonWidth);

    auto* mark = new StretchedImage(QStringLiteral(":/qv/authentication/assets/RoundMark.svg"),
                                    QSize(kMarkSide, kMarkSide), this);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(kStackSpacing);
    // Equal stretches above and below keep the logo and button vertically centred, also when the
    // plate grows.
    stack->addStretch(1);
    stack->addWidget(mark, 0, Qt::AlignHCenter);
    stack->addWidget(button_, 0, Qt::AlignHCenter);
    stack->addStretch(1);
}

QString AuthenticationView::labelText() const {
    return plate_->text();
}

// Runs after the browser lookup, so loginClicked_ turns true slightly later than the press. The
// new text can be wider or wrap to more lines, so the button's minimum size is set again from the
// plate.
void AuthenticationView::showOpening(const std::string& browserName) {
    loginClicked_ = true;
    plate_->setText(QStringLiteral("Opening ") + QString::fromStdString(browserName) +
                    QStringLiteral(" window..."));
    button_->button()->setMinimumSize(plate_->sizeHint());
}

void AuthenticationView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // From the bottom-leading corner: the dark red at 100 points, black at 900 and beyond.
    fillRadialGradient(painter, rect(), QPointF(0, height()), hexColor("390B13"), hexColor("000000"), 100,
                       900);
}

} // namespace qv
