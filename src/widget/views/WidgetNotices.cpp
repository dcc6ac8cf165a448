/*
 * Chooses the single notice the camera bubble shows and builds its icon, title and button. Changes
 * in the observed state arrive at changed(), which gathers the inputs, asks chooseWidgetNotice and
 * either rebuilds the content for a different notice or updates the existing widgets in place. The
 * network monitor's changes take a detour over the main executor first. While the uploading notice
 * is on screen, a spawned loop asks the queue service to refresh its status at a fixed interval.
 * The small widgets at the top draw the button in layers: shadow, plate, then label.
 */
#include "widget/views/WidgetNotices.h"

#include "core/api/APIService.h"
#include "core/foundation/NetworkMonitor.h"
#include "core/foundation/PercentString.h"
#include "core/queue/SQLiteService.h"
#include "coreui/AsyncButton.h"
#include "coreui/ButtonStyles.h"
#include "coreui/Palette.h"
#include "coreui/UpdateState.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Executor.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Sleep.h"
#include "widget/viewmodel/RecordingState.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/ClickThroughBackdrop.h"
#include "widget/views/SymbolView.h"
#include "widget/views/WidgetCameraViewState.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace qv {
namespace {

struct NoticeLook {
    const char* symbol;
    const char* title;
    QColor fill;
    QColor label;
};

// `readyToInstall` matters only to the update notice, whose fill turns from red to green;
// updateInPlace() asks again for that colour when the flag changes. The return after the switch
// covers a value outside the enumerators.
NoticeLook lookOf(WidgetNotice notice, bool readyToInstall) {
    switch (notice) {
    case WidgetNotice::signIn:
        return {"exclamationmark.arrow.triangle.2.circlepath", "Authentication required",
                Palette::customRed(), Palette::mainFont()};
    case WidgetNotice::update:
        return {"light.beacon.max.fill", "New release available",
                readyToInstall ? Palette::customGreen() : Palette::customRed(), Palette::mainFont()};
    case WidgetNotice::uploading:
        return {"line.3.crossed.swirl.circle", "Uploading...", Palette::warning(), Qt::black};
    case WidgetNotice::pending:
        return {"arrow.up.circle.dotted", "Pending uploads", Palette::warning(), Qt::black};
    case WidgetNotice::cameraPermission:
        return {"light.beacon.max.fill", "Camera permission", Palette::customRed(), Palette::mainFont()};
    case WidgetNotice::microphonePermission:
        return {"light.beacon.max.fill", "Microphone permission", Palette::customRed(), Palette::mainFont()};
    }
    return {"", "", {}, {}};
}

// Equals the shadow's reach below the button: ButtonShadow's blur margin of 10 plus its offset of
// 4. A smaller value would let the content widget cut the shadow off.
constexpr int kShadowRoom = 14;

/// A button's label: one line in the program's font at 12 points, medium, in the label colour of the notice
/// (drawn in that colour whatever palette the button's host hands down).
class NoticeLabel final : public QLabel {
public:
    // Starts without text; updateInPlace() sets it. Mouse events pass through to the push button
    // beneath, which would otherwise not see clicks on its own label.
    explicit NoticeLabel(QColor color) : color_(std::move(color)) {
        QFont font = this->font();
        font.setPixelSize(12);
        font.setWeight(QFont::Medium);
        setFont(font);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setOpacity(double opacity) {
        opacity_ = opacity;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setOpacity(opacity_);
        painter.setPen(color_);
        painter.setFont(font());
        painter.drawText(contentsRect(), Qt::AlignCenter, text());
    }

private:
    QColor color_;
    double opacity_ = 1.0;
};

/// Keeps a push button from drawing itself: the notice's plate is drawn around it, and its label is a child
/// that draws on its own. (A style sheet would do it too, but would also reset the label's colours.)
class PaintsNothing final : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true ends the handling of the button's own paint event. Child widgets receive
    // paint events of their own, so the label still appears, and every other event goes through,
    // so pressing and clicking work.
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Paint; }
};

// The filter is a child of the button and goes with it. Without a focus policy, a click on the
// notice does not move the keyboard focus.
void makeBare(QPushButton* button) {
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->installEventFilter(new PaintsNothing(button));
}

/// The small indeterminate spinner of a download in progress: twelve spokes, the brightest turning.
class SmallSpinner final : public QWidget {
public:
    SmallSpinner(QColor color, QWidget* parent = nullptr) : QWidget(parent), color_(std::move(color)) {
        // The small control size (16 points) scaled to 0.7 about its centre.
        setFixedSize(11, 11);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        animation_ = new QVariantAnimation(this);
        // The range is whole numbers, so the value steps about twelve times a second and each step
        // repaints once. The end value 12 is the same position as 0, which paintEvent() settles
        // with its remainder.
        animation_->setStartValue(0);
        animation_->setEndValue(12);
        animation_->setDuration(1000);
        animation_->setLoopCount(-1);
        QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this] { update(); });
        animation_->start();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(width() / 2.0, height() / 2.0);
        const int lead = animation_->currentValue().toInt() % 12;
        for (int spoke = 0; spoke < 12; ++spoke) {
            QColor c = color_;
            // Opacity climbs from 0.25 at the lead spoke to 1.0 at the one just behind it. With
            // lead 3, spoke 3 gives 0 / 11 and so 0.25, while spoke 2 gives (2 - 3 + 12) % 12 = 11
            // and so 1.0. Adding 12 keeps the remainder from going negative.
            c.setAlphaF(0.25 + 0.75 * (((spoke - lead + 12) % 12) / 11.0));
            QPen pen(c, 1.2);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.drawLine(QPointF(0, -2.6), QPointF(0, -5.0));
            painter.rotate(30);
        }
    }

private:
    QColor color_;
    QVariantAnimation* animation_ = nullptr;
};

/// Blurs the alpha of `image` (premultiplied black) with three passes of a box of `radius`, close to a
/// Gaussian blur.
void blurAlpha(QImage& image, int radius) {
    const int w = image.width(), h = image.height();
    std::vector<int> line(std::max(w, h));
    for (int pass = 0; pass < 3; ++pass) {
        for (int horizontal = 0; horizontal < 2; ++horizontal) {
            const int lines = horizontal ? h : w, length = horizontal ? w : h;
            for (int l = 0; l < lines; ++l) {
                auto at = [&](int i) -> QRgb& {
                    return reinterpret_cast<QRgb*>(image.scanLine(horizontal ? l : i))[horizontal ? i : l];
                };
                // The alphas are copied out first, because the loop below overwrites pixels whose
                // old values the sliding window still has to subtract.
                for (int i = 0; i < length; ++i) {
                    line[i] = qAlpha(at(i));
                }
                int sum = 0;
                // Sums the window around pixel 0, repeating the edge pixel for places outside the
                // line. With radius 5 the window has 11 places, and the first pixel is counted six
                // times.
                for (int i = -radius; i <= radius; ++i) {
                    sum += line[std::clamp(i, 0, length - 1)];
                }
                for (int i = 0; i < length; ++i) {
                    at(i) = qRgba(0, 0, 0, sum / (2 * radius + 1));
                    // Moves the window on by one: the pixel entering on the right is added, the
                    // one leaving on the left is taken off. Both indexes are held to the line's
                    // ends, matching the repeated edge pixels of the first sum.
                    sum += line[std::min(i + radius + 1, length - 1)] - line[std::max(i - radius, 0)];
                }
            }
        }
    }
}

/// The drop shadow of a notice's button: black at 0.17, blurred by 10 points, 4 points down. A sibling
/// drawn behind the button that follows its frame (the hosted sign-in button has a graphics effect of its
/// own, and Qt draws effects nested in effects out of place).
class ButtonShadow final : public QWidget {
public:
    static constexpr int kRadius = 10;
    static constexpr int kOffset = 4;

    // The button must already have its parent, since the shadow becomes a child of the same one
    // and stackUnder() works between siblings. The shadow stays outside the layout and takes its
    // place from the button's events.
    explicit ButtonShadow(QWidget* button) : QWidget(button->parentWidget()), button_(button) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        button->installEventFilter(this);
        stackUnder(button);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
            event->type() == QEvent::Show) {
            // Ten points are added on every side and the whole moved down by 4. A 32-point button
            // gets a 52-point shadow widget, from 6 above its top to 14 below its bottom.
            setGeometry(
                button_->geometry().adjusted(-kRadius, -kRadius + kOffset, kRadius, kRadius + kOffset));
            image_ = {};
            update();
        }
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        // The blurred picture is kept between paints and made again only after it was dropped in
        // eventFilter() or the size differs.
        if (image_.isNull() || image_.size() != size()) {
            image_ = QImage(size(), QImage::Format_ARGB32_Premultiplied);
            image_.fill(Qt::transparent);
            QPainter shape(&image_);
            shape.setRenderHint(QPainter::Antialiasing);
            QPainterPath plate;
            // Taking the blur margin off again gives a plate of exactly the button's size, with
            // room around it for the blur to spread.
            plate.addRoundedRect(QRectF(rect().adjusted(kRadius, kRadius, -kRadius, -kRadius)), 6, 6);
            shape.fillPath(plate, Qt::black);
            // Painting has to be finished before blurAlpha() writes to the image's pixels
            // directly.
            shape.end();
            blurAlpha(image_, kRadius / 2);
        }
        QPainter painter(this);
        // The opacity is applied to the finished picture. Blurring in full black has 255 alpha
        // steps to work with, where black at 0.17 would have only about 43.
        painter.setOpacity(0.17);
        painter.drawImage(0, 0, image_);
    }

private:
    QWidget* button_;
    QImage image_;
};

/// The notice's button as drawn: a rounded plate in the fill colour (0.7 while the pointer is over it) with
/// the label padded 15 points at the sides, 32 points high, the whole drawn at 0.8 while pressed.
class NoticeButton final : public QWidget {
public:
    // `hover` belongs to the view state shared by all notices, so it must outlive this plate. Any
    // change of it repaints the plate, also one made from elsewhere.
    NoticeButton(QWidget* backdrop, QPushButton* pressable, NoticeLabel* label, Observable<bool>& hover,
                 QColor fill, QWidget* parent = nullptr)
        : QWidget(parent), label_(label), hover_(hover), fill_(std::move(fill)) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(15, 0, 15, 0);
        row->setSpacing(0);
        row->addWidget(backdrop, 0, Qt::AlignCenter);
        setFixedHeight(32);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setAccessibleName(QStringLiteral("button"));
        // One graphics effect per branch: the shadow. Pressing dims the plate and the label themselves.
        QObject::connect(pressable, &QPushButton::pressed, this, [this] { setPressed(true); });
        // Qt also emits released when the pointer is dragged off a held button, and pressed when
        // it comes back, so the dimming follows whether letting go would click.
        QObject::connect(pressable, &QPushButton::released, this, [this] { setPressed(false); });
        hoverToken_ = hover_.observe([this](const bool&) { update(); });
    }
    void setFill(const QColor& fill) {
        // updateInPlace() passes the fill on every change of the update notice, so an unchanged
        // colour is not repainted.
        if (fill_ != fill) {
            fill_ = fill;
            update();
        }
    }
    bool isPressed() const { return pressed_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(pressed_ ? 0.8 : 1.0);
        QPainterPath plate;
        plate.addRoundedRect(QRectF(rect()), 6, 6);
        QColor fill = fill_;
        // The hover factor multiplies the fill's own alpha, and the painter's opacity comes on
        // top. An opaque fill, hovered and pressed, is drawn at 0.7 * 0.8 = 0.56.
        fill.setAlphaF(fill.alphaF() * (hover_.get() ? 0.7 : 1.0));
        painter.fillPath(plate, fill);
    }
    void enterEvent(QEnterEvent*) override { hover_.set(true); }
    void leaveEvent(QEvent*) override { hover_.set(false); }

private:
    void setPressed(bool pressed) {
        pressed_ = pressed;
        label_->setOpacity(pressed ? 0.8 : 1.0);
        update();
    }

    NoticeLabel* label_;
    Observable<bool>& hover_;
    QColor fill_;
    bool pressed_ = false;
    ObserverToken hoverToken_;
};

} // namespace

// The order of the tests is the priority, and the first match wins. A missing sign-in hides
// everything else, and a take in progress suppresses only the update notice. For example, two
// pending uploads with a usable interface give uploading, and without one they give pending.
std::optional<WidgetNotice> chooseWidgetNotice(const WidgetNoticeInputs& in) {
    if (!in.validToken) {
        return WidgetNotice::signIn;
    }
    if (!in.isTakeInProgress && in.hasUpdateManager && in.isUpdateAvailable) {
        return WidgetNotice::update;
    }
    // The indicator alone is enough, so the notice stays while it lingers after the count reached
    // 0. With nothing pending and no usable interface, neither upload notice applies and the
    // permission checks decide.
    if ((in.pendingCount >= 1 || in.uploadIndicatorVisible) && in.hasNetworkMonitor &&
        in.hasUsableInterface) {
        return WidgetNotice::uploading;
    }
    if (in.pendingCount >= 1) {
        return WidgetNotice::pending;
    }
    if (!in.cameraGranted) {
        return WidgetNotice::cameraPermission;
    }
    if (!in.microphoneGranted) {
        return WidgetNotice::microphonePermission;
    }
    return std::nullopt;
}

// The result holds plain pointers to `state` and to the model's pause flag, so both must outlive
// the stack built from it. Members not set here are left to the stack's constructor to default.
WidgetNoticeEnvironment WidgetNoticeEnvironment::forModel(WidgetViewModel& model,
                                                          WidgetCameraViewState& state,
                                                          std::shared_ptr<UpdateState> updateManager,
                                                          std::function<void(WindowID)> openWindow) {
    WidgetNoticeEnvironment env;
    env.state = &state;
    env.recordingState = model.sharedRecordingState();
    env.isPaused = &model.isPaused;
    env.sqliteService = model.sqliteService();
    env.networkMonitor = model.networkMonitor();
    env.updateManager = std::move(updateManager);
    // Without an API service the action stays empty, and the sign-in button then does nothing. The
    // lambda shares ownership of the service, so it stays alive as long as the action does.
    if (std::shared_ptr<APIService> api = model.apiService()) {
        env.openLoginPage = [api]() -> Task<void> {
            api->openLoginPage();
            co_return;
        };
    }
    env.openWindow = std::move(openWindow);
    // The weak pointer keeps the notices from holding the model alive; once the model is gone, the
    // settings actions do nothing.
    std::weak_ptr<WidgetViewModel> weak = model.weak_from_this();
    env.openCameraPrivacySettings = [weak] {
        if (auto m = weak.lock()) {
            m->openCameraPrivacySettings();
        }
    };
    env.openMicrophonePrivacySettings = [weak] {
        if (auto m = weak.lock()) {
            m->openMicrophonePrivacySettings();
        }
    };
    return env;
}

// The view state, recording state, pause flag and queue service are used unchecked and must be
// set. The update manager and the network monitor may be null: their changes are then not
// observed, and the notices that need them are not chosen.
WidgetNoticeStack::WidgetNoticeStack(WidgetNoticeEnvironment environment, QWidget* parent)
    : QWidget(parent), env_(std::move(environment)) {
    if (!env_.validToken) {
        env_.validToken = &APIService::TokenState::shared().validToken;
    }
    if (!env_.focusWindow) {
        env_.focusWindow = [](WindowID id) {
            focusWindow(id);
        };
    }
    if (!env_.mainExecutor) {
        env_.mainExecutor = &MainExecutor::get();
    }
    if (!env_.clock) {
        env_.clock = &Clock::current();
    }
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Generic because the observables carry different types. The value is ignored, since changed()
    // reads all inputs afresh.
    const auto onChange = [this](const auto&) {
        changed();
    };
    WidgetCameraViewState& state = *env_.state;
    observers_.push_back(env_.validToken->observe(onChange));
    observers_.push_back(env_.recordingState->observeSessionState(onChange));
    observers_.push_back(env_.isPaused->observe(onChange));
    observers_.push_back(env_.recordingState->cameraGranted.observe(onChange));
    observers_.push_back(env_.recordingState->microphoneGranted.observe(onChange));
    observers_.push_back(env_.sqliteService->pendingCount().observe(onChange));
    observers_.push_back(env_.sqliteService->pendingPercentage().observe(onChange));
    observers_.push_back(state.uploadIndicatorVisible.observe(onChange));
    observers_.push_back(state.uploadIndicatorHighWater.observe(onChange));
    if (const auto& updates = env_.updateManager) {
        observers_.push_back(updates->isUpdateAvailable().observe(onChange));
        observers_.push_back(updates->isDownloading().observe(onChange));
        observers_.push_back(updates->isReadyToInstall().observe(onChange));
    }
    if (const auto& network = env_.networkMonitor) {
        // The monitor's flags change on its own queue: look again on the main executor.
        const WeakToken::Handle alive = alive_.weak();
        ExecutorRef main = env_.mainExecutor->ref();
        const auto hop = [this, alive, main](const bool&) {
            // The liveness check runs inside the posted task, on the main executor, because the
            // stack may be destroyed between the post and the run. Only the handle and the
            // executor reference are used before that.
            main.post([this, alive] {
                if (alive) {
                    changed();
                }
            });
        };
        observers_.push_back(network->onCellular().observe(hop));
        observers_.push_back(network->onWifi().observe(hop));
        observers_.push_back(network->onEthernet().observe(hop));
        observers_.push_back(network->onOther().observe(hop));
    }
    // The first build is called directly. Going through changed() would find the notice equal to
    // the one just stored and try to update widgets that do not exist yet.
    notice_ = chooseWidgetNotice(inputs());
    rebuild();
}

WidgetNoticeStack::~WidgetNoticeStack() {
    // Network updates already posted to the main executor find the handle dead and leave the stack
    // alone. After that the subscriptions are dropped and the refresh loop is cancelled.
    alive_.invalidate();
    observers_.clear();
    stopRefresh();
}

// Takes a snapshot of everything the choice depends on. The flags of a missing update manager or
// network monitor read as false, because the null test comes first in each expression.
WidgetNoticeInputs WidgetNoticeStack::inputs() const {
    WidgetNoticeInputs in;
    in.validToken = env_.validToken->get();
    in.isTakeInProgress = isTakeInProgress(env_.recordingState->sessionState(), env_.isPaused->get());
    in.hasUpdateManager = env_.updateManager != nullptr;
    in.isUpdateAvailable = in.hasUpdateManager && env_.updateManager->isUpdateAvailable().get();
    in.pendingCount = env_.sqliteService->pendingCount().get();
    in.uploadIndicatorVisible = env_.state->uploadIndicatorVisible.get();
    in.hasNetworkMonitor = env_.networkMonitor != nullptr;
    in.hasUsableInterface = in.hasNetworkMonitor && env_.networkMonitor->hasUsableInterface();
    in.cameraGranted = env_.recordingState->cameraGranted.get();
    in.microphoneGranted = env_.recordingState->microphoneGranted.get();
    return in;
}

QString WidgetNoticeStack::buttonText() const {
    return buttonLabel_ ? buttonLabel_->text() : QString();
}

// The same notice keeps its widgets, so a new upload percentage neither restarts the icon's turn
// nor replaces a button that is being pressed. Only a different notice, or none, causes a rebuild.
void WidgetNoticeStack::changed() {
    const std::optional<WidgetNotice> notice = chooseWidgetNotice(inputs());
    if (notice != notice_) {
        notice_ = notice;
        rebuild();
    } else {
        updateInPlace();
    }
}

// Takes the old notice down completely before making the new one: refresh loop, icon animation,
// widgets, then the pointers into them. The loop is started again at the end if the new notice
// needs it.
void WidgetNoticeStack::rebuild() {
    stopRefresh();
    // The animation is a child of the old icon and would be deleted with the content, so it is
    // stopped and forgotten before that.
    if (rotation_) {
        // Leaving the screen resets the turn without animating back.
        rotation_->stop();
        env_.state->rotationDegrees.set(0.0);
        rotation_ = nullptr;
    }
    if (content_) {
        // The old notice may be the one whose button is being clicked (its action changed what shows): it
        // goes once that click is over.
        content_->hide();
        layout()->removeWidget(content_);
        content_->deleteLater();
    }
    // The old widgets live on until their deferred deletion, but nothing may reach them through
    // these members any more. updateInPlace() also relies on a null label to know that nothing is
    // built.
    content_ = nullptr;
    title_ = nullptr;
    button_ = nullptr;
    pressable_ = nullptr;
    buttonLabel_ = nullptr;
    spinner_ = nullptr;
    if (!notice_) {
        updateGeometry();
        return;
    }
    const WidgetNotice notice = *notice_;
    const bool ready = env_.updateManager && env_.updateManager->isReadyToInstall().get();
    const NoticeLook look = lookOf(notice, ready);

    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    // Room for the button's shadow below, and as much above so that the notice stays centred.
    column->setContentsMargins(0, kShadowRoom, 0, kShadowRoom);
    column->setSpacing(0);
    auto* icon = new SymbolView(look.symbol, 24, Qt::white);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addWidget(verticalGap(10));
    title_ = overlayText(QString::fromUtf8(look.title), 14, QFont::Medium);
    column->addWidget(title_);
    column->addWidget(verticalGap(20));

    // The label: the notice's text, after the download spinner for an update being downloaded.
    auto* label = new QWidget;
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    // Only the update notice has a spinner in its label. The spacing of 6 is counted again by hand
    // in updateInPlace() when the button is sized, so the two must stay equal.
    if (notice == WidgetNotice::update) {
        labelRow->setSpacing(6);
    }
    if (notice == WidgetNotice::update) {
        spinner_ = new SmallSpinner(Palette::mainFont());
        labelRow->addWidget(spinner_, 0, Qt::AlignVCenter);
    }
    buttonLabel_ = new NoticeLabel(look.label);
    labelRow->addWidget(buttonLabel_, 0, Qt::AlignVCenter);

    QPushButton* pressable = nullptr;
    QWidget* control = nullptr;
    if (notice == WidgetNotice::signIn) {
        // The button captures a copy of the action and not the stack, so a login still running
        // does not depend on this notice staying up.
        auto openLoginPage = env_.openLoginPage;
        auto* async = new AsyncButton(
            [openLoginPage]() -> Task<void> {
                if (openLoginPage) {
                    co_await openLoginPage();
                }
            },
            label);
        pressable = async->button();
        makeBare(pressable);
        // The label sits in the button's layout. Without margins or a minimum size there, the
        // button can take exactly the label's size in updateInPlace().
        pressable->layout()->setContentsMargins(0, 0, 0, 0);
        pressable->setMinimumSize(0, 0);
        control = async;
    } else {
        pressable = new QPushButton;
        makeBare(pressable);
        auto* inner = new QHBoxLayout(pressable);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->addWidget(label, 0, Qt::AlignCenter);
        // The notice is captured by value, so a click runs the action of the notice this button
        // was made for.
        QObject::connect(pressable, &QPushButton::clicked, this, [this, notice] { runAction(notice); });
        control = pressable;
    }
    auto* backdrop = new ClickThroughBackdrop(control);
    auto* plate = new NoticeButton(backdrop, pressable, static_cast<NoticeLabel*>(buttonLabel_),
                                   env_.state->hoverAuthState, look.fill);
    column->addWidget(plate, 0, Qt::AlignHCenter);
    // Has to follow addWidget(), which gives the plate its parent; the shadow takes the same
    // parent and places itself beneath the plate.
    new ButtonShadow(plate);
    button_ = plate;
    pressable_ = pressable;

    if (notice == WidgetNotice::uploading) {
        // The icon owns the animation and is also the connection's context, so the callback cannot
        // run after the icon is gone. Each step goes both to the shared angle and to the icon, in
        // an endless loop from 0 to 360 degrees.
        rotation_ = new QVariantAnimation(icon);
        rotation_->setStartValue(0.0);
        rotation_->setEndValue(360.0);
        rotation_->setDuration(kTurnMilliseconds);
        rotation_->setLoopCount(-1);
        Observable<double>& degrees = env_.state->rotationDegrees;
        QObject::connect(rotation_, &QVariantAnimation::valueChanged, icon,
                         [icon, &degrees](const QVariant& v) {
                             degrees.set(v.toDouble());
                             icon->setAngle(v.toDouble());
                         });
        rotation_->start();
    }
    static_cast<QVBoxLayout*>(layout())->addWidget(content_);
    content_->show();
    // Sets the text and the button's size, which the construction above left open.
    updateInPlace();
    updateGeometry();
    // A stack that is not visible yet gets its loop from showEvent() instead, so no refreshing is
    // done for a hidden notice.
    if (isVisible() && notice == WidgetNotice::uploading) {
        startRefresh();
    }
}

// Brings text, colour and size in line with the current state without replacing widgets. Does
// nothing while no notice is built. It runs after each rebuild and on each change that leaves the
// notice the same.
void WidgetNoticeStack::updateInPlace() {
    if (!notice_ || !buttonLabel_) {
        return;
    }
    switch (*notice_) {
    case WidgetNotice::signIn:
        buttonLabel_->setText(QStringLiteral("Sign in"));
        break;
    case WidgetNotice::update: {
        const bool downloading = env_.updateManager->isDownloading().get();
        const bool ready = env_.updateManager->isReadyToInstall().get();
        // Shown as written, not translated.
        buttonLabel_->setText(downloading ? QStringLiteral("Downloading\u2026")
                              : ready     ? QStringLiteral("Install Update")
                                          : QStringLiteral("Update version"));
        spinner_->setHidden(!downloading);
        static_cast<NoticeButton*>(button_)->setFill(lookOf(WidgetNotice::update, ready).fill);
        // Disabling the backdrop disables the button inside it, so a click during a download
        // cannot start another one. The plate around it stays enabled and keeps its colour.
        button_->findChild<ClickThroughBackdrop*>()->setEnabled(!downloading);
        break;
    }
    case WidgetNotice::uploading: {
        // The larger value is shown, so the number does not drop while the indicator is up: with a
        // high-water mark of 60 and a queue now reporting 40, it stays at 60.
        const double shown = std::max(env_.state->uploadIndicatorHighWater.get(),
                                      env_.sqliteService->pendingPercentage().get());
        buttonLabel_->setText(QString::fromStdString(percentString(shown)) + QStringLiteral(" completed"));
        break;
    }
    case WidgetNotice::pending:
        buttonLabel_->setText(QStringLiteral("More info"));
        break;
    case WidgetNotice::cameraPermission:
    case WidgetNotice::microphonePermission:
        buttonLabel_->setText(QStringLiteral("Request"));
        break;
    }
    buttonLabel_->adjustSize();
    // The push button takes its label's size (its own size hint knows nothing of the label inside it), and
    // so do the host and the plate around it. Measured from the label itself: the layouts between them
    // count children as empty until the notice is first shown.
    QSize content = buttonLabel_->sizeHint();
    // isHidden() tells whether the spinner itself was hidden, and so gives the right answer even
    // before the notice is on screen. A visible spinner adds 6 + 11 = 17 points: a label 80 wide
    // makes a button of 97, and the plate's side padding brings that to 127.
    if (spinner_ && !spinner_->isHidden()) {
        content.rwidth() += 6 + spinner_->width();
        content.setHeight(std::max(content.height(), spinner_->height()));
    }
    pressable_->setFixedSize(content);
}

// Runs on a click of any button but the sign-in one, whose clicked signal is not connected here.
void WidgetNoticeStack::runAction(WidgetNotice notice) {
    switch (notice) {
    case WidgetNotice::signIn:
        break; // the AsyncButton runs it
    case WidgetNotice::update:
        if (const auto& updates = env_.updateManager) {
            // One button serves both steps: it installs an update that is ready and otherwise
            // starts the download. While a download runs, updateInPlace() keeps it disabled.
            if (updates->isReadyToInstall().get()) {
                updates->installUpdate();
            } else {
                updates->downloadAndInstall();
            }
        }
        break;
    case WidgetNotice::uploading:
    case WidgetNotice::pending:
        // The window is opened first and then focused. Opening is optional, while the focus
        // function has a default from the constructor and can be called unchecked.
        if (env_.openWindow) {
            env_.openWindow(WindowID::uploads);
        }
        env_.focusWindow(WindowID::uploads);
        break;
    case WidgetNotice::cameraPermission:
        if (env_.openCameraPrivacySettings) {
            env_.openCameraPrivacySettings();
        }
        break;
    case WidgetNotice::microphonePermission:
        if (env_.openMicrophonePrivacySettings) {
            env_.openMicrophonePrivacySettings();
        }
        break;
    }
}

void WidgetNoticeStack::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (notice_ == WidgetNotice::uploading) {
        startRefresh();
    }
}

void WidgetNoticeStack::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopRefresh();
}

// Does nothing while a loop is already held, so rebuild() and showEvent() may both call it without
// two loops running.
void WidgetNoticeStack::startRefresh() {
    if (refresh_) {
        return;
    }
    // The loop captures the service and the clock, not the stack. A refresh still under way when
    // the stack is destroyed therefore touches nothing of it, but the clock has to outlive the
    // loop.
    std::shared_ptr<SQLiteService> queue = env_.sqliteService;
    Clock& clock = *env_.clock;
    refresh_ = spawn(*env_.mainExecutor, [queue, &clock]() -> Task<void> {
        while (!isCancelled()) {
            try {
                // The wait comes first, so the first refresh happens one interval after the notice
                // appears. Cancelling during the wait throws and ends the loop here; cancelling
                // during a refresh is noticed by the loop's condition afterwards.
                co_await sleepFor(clock, kRefreshInterval);
            } catch (const CancellationError&) {
                co_return;
            }
            co_await queue->refreshUploadStatus();
        }
    });
}

// Asks the loop to end and does not wait for it. Clearing the handle lets startRefresh() begin a
// new one, and calling this with no loop running is harmless.
void WidgetNoticeStack::stopRefresh() {
    if (refresh_) {
        refresh_->cancel();
        refresh_.reset();
    }
}

} // namespace qv
