/*
 * Draws a pill of recording controls and turns its button presses into tasks on the view model,
 * then wraps that pill in a panel content that fades it in and out. State flows one way: observers
 * on the model call refresh(), which works out the icons, plates, status text and sizes afresh
 * from the model's present values. Presses go the other way, through run(), which lets one task at
 * a time reach the model. Two things move between model changes, the stop button's hover spring
 * and its turning arc, and both are read back when placing or painting. The model is held weakly,
 * so a callback that comes after the model has gone returns without touching anything.
 */
#include "widget/annotation/CameraBurnControlsBar.h"

#include "coreui/ButtonStyles.h"
#include "coreui/Palette.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/ui/IconProvider.h"
#include "widget/annotation/CameraBurnCancel.h"
#include "widget/annotation/ControlPlate.h"
#include "widget/annotation/ValueAnimation.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QRadialGradient>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qv {

namespace {

QColor white(double opacity) {
    QColor color(Qt::white);
    color.setAlphaF(opacity);
    return color;
}

// Makes a square button with a separate icon size. It takes no keyboard focus, so clicking it
// leaves the focus where it was.
StyledButton* miniButton(QWidget* parent, const char* name, QColor background, QColor foreground, int size,
                         int iconSide) {
    auto* button =
        new StyledButton(ButtonStyle::miniControlButtonSmall(background, foreground, size), parent);
    button->setObjectName(name);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(iconSide, iconSide));
    button->setFixedSize(size, size);
    return button;
}

// The symbol's name is kept on the button as a dynamic property, so the frequent refreshes load an
// icon just when the name differs. Code that changes the icon by another way must clear the
// property too, as refresh() does for the stop button.
void setSymbol(StyledButton* button, const char* symbol) {
    if (button->property("symbol").toString() != symbol) {
        button->setIcon(IconProvider::icon(symbol));
        button->setProperty("symbol", symbol);
    }
}

// Compares before setting, so a refresh that changes nothing does not hand the button a new style.
void setBackground(StyledButton* button, QColor background) {
    ButtonStyle style = button->buttonStyle();
    if (style.backgroundColor != background) {
        style.backgroundColor = background;
        button->setButtonStyle(style);
    }
}

/// "m:ss" of whole seconds.
QString minutesSeconds(double elapsed) {
    // Rounds down and never goes below zero: 65.9 gives 65 and so "1:05", and -0.5 gives "0:00".
    // Minutes do not roll over into hours, so 3600 gives "60:00".
    const auto seconds = static_cast<long long>(std::max(0.0, std::floor(elapsed)));
    return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

/// A small turning arc, in the stop button's place while the take has just gone live or is being stopped.
class StopProgress final : public QWidget {
public:
    // The angle is asked for at paint time, so an update() is enough to move the arc. The widget
    // lies on the stop button as its child and lets the mouse through, so clicks still reach the
    // button.
    StopProgress(QWidget* parent, std::function<double()> angle) : QWidget(parent), angle_(std::move(angle)) {
        setObjectName("CameraBurnStopProgress");
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
        const QRectF arc = QRectF(rect()).adjusted(2, 2, -2, -2);
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock.
        // Subtracting from 90 therefore starts at the top and turns clockwise: an angle of 90
        // starts at three o'clock. The negative span draws three quarters of a circle, also
        // clockwise.
        const double start = 90 - angle_(); // clockwise from the top
        painter.drawArc(arc, static_cast<int>(std::lround(start * 16)), -270 * 16);
    }

private:
    std::function<double()> angle_;
};

/// The stop button's hover look at hover amount `p` (0 to 1).
constexpr double kStopSide = 32;
double scaleAt(double p) {
    return 1 + 0.1 * p;
}

} // namespace

BurnLevelMeter::BurnLevelMeter(QWidget* parent) : QWidget(parent) {
    setObjectName("CameraBurnLevelMeter");
    setFixedSize(static_cast<int>(kTrackWidth), 3);
}

void BurnLevelMeter::setLevel(double level) {
    // Levels may arrive often; an unchanged one costs no repaint.
    if (level != level_) {
        level_ = level;
        update();
    }
}

double BurnLevelMeter::fillWidth() const {
    // A level of 0.5 gives 19 of the 38 points. A level above 1 stays at 38 and a negative one
    // gives 0, which paints no fill.
    return std::clamp(level_ * kTrackWidth, 0.0, kTrackWidth);
}

void BurnLevelMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QPainterPath track;
    track.addRoundedRect(QRectF(rect()), 1.5, 1.5);
    painter.fillPath(track, white(0.18));
    const double fill = fillWidth();
    if (fill > 0) {
        QPainterPath bar;
        // Half of the unfilled width goes on either side, so the fill stays centred: a fill of 19
        // starts at 9.5.
        bar.addRoundedRect(QRectF((kTrackWidth - fill) / 2, 0, fill, 3), 1.5, 1.5);
        painter.fillPath(bar, Palette::customRed());
    }
}

CameraBurnControlsBar::CameraBurnControlsBar(std::shared_ptr<WidgetViewModel> model,
                                             CameraBurnBarServices services, QWidget* parent)
    : QWidget(parent), model_(model), services_(std::move(services)),
      cancelRule_(std::make_unique<CameraBurnCancel>(model)) {
    setObjectName("CameraBurnControlsBar");
    setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(7, 7, 11, 7);
    row->setSpacing(8);
    row->setAlignment(Qt::AlignVCenter);

    // The row lays out this slot in place of the stop button. The event filter reports when the
    // layout moves or resizes it, and placeStop() then brings the button along.
    stopSlot_ = new QWidget(this);
    stopSlot_->setObjectName("CameraBurnStopSlot");
    stopSlot_->setFixedSize(static_cast<int>(kStopSide), static_cast<int>(kStopSide));
    stopSlot_->setAttribute(Qt::WA_TransparentForMouseEvents);
    stopSlot_->installEventFilter(this);
    stop_ = miniButton(this, "CameraBurnStopButton", Palette::customRed(), Qt::white,
                       static_cast<int>(kStopSide), 12);
    // A child of the button, so it moves and is raised together with it.
    stopProgress_ = new StopProgress(stop_, [this] { return stopProgressAngle(); });
    stopHover_ = std::make_unique<ValueAnimation>(
        services_.clock, services_.main,
        ValueAnimation::Timing{ValueAnimation::Curve::spring, kStopHoverResponse}, 0.0,
        [this] { placeStop(); });
    status_ = new QWidget(this);
    status_->setObjectName("CameraBurnStatus");
    auto* statusColumn = new QVBoxLayout(status_);
    statusColumn->setContentsMargins(0, 0, 0, 0);
    statusColumn->setSpacing(2);
    statusColumn->setAlignment(Qt::AlignCenter);
    statusLabel_ = new QLabel(status_);
    statusLabel_->setObjectName("CameraBurnStatusText");
    statusLabel_->setAlignment(Qt::AlignCenter);
    QPalette textPalette = statusLabel_->palette();
    textPalette.setColor(QPalette::WindowText, Qt::white);
    statusLabel_->setPalette(textPalette);
    meter_ = new BurnLevelMeter(status_);
    statusColumn->addWidget(statusLabel_, 0, Qt::AlignHCenter);
    statusColumn->addWidget(meter_, 0, Qt::AlignHCenter);
    cancel_ = miniButton(this, "CameraBurnCancelButton", white(0.7), Qt::black, 24, 11);
    setSymbol(cancel_, "arrow.uturn.left");
    // Gets no symbol here: refresh() chooses between pause and resume, as it also sets the stop
    // button's symbol.
    pause_ = miniButton(this, "CameraBurnPauseButton", white(0.7), Qt::black, 24, 21);
    restart_ = miniButton(this, "CameraBurnRestartButton", white(0.7), Qt::black, 24, 21);
    setSymbol(restart_, "repeat.circle.fill");
    // The stop button itself is left out of the row; its slot stands in for it, so a growing
    // button does not push its neighbours.
    for (QWidget* item : {stopSlot_, status_, static_cast<QWidget*>(cancel_), static_cast<QWidget*>(pause_),
                          static_cast<QWidget*>(restart_)}) {
        row->addWidget(item, 0, Qt::AlignVCenter);
    }
    // The Enter and Leave events of these buttons drive the plates' brightness and, for the stop
    // button, the hover spring.
    for (StyledButton* button : {stop_, cancel_, pause_, restart_}) {
        button->installEventFilter(this);
    }

    connect(stop_, &QAbstractButton::clicked, this, [this] { run([this] { return stopPressed(); }); });
    connect(cancel_, &QAbstractButton::clicked, this,
            [this] { run([this] { return cancelRule_->press(); }); });
    connect(pause_, &QAbstractButton::clicked, this, [this] { run([this] { return pausePressed(); }); });
    connect(restart_, &QAbstractButton::clicked, this, [this] { run([this] { return restartPressed(); }); });

    auto refreshOn = [this](auto& observable) {
        tokens_.push_back(observable.observe([this](const auto&) { refresh(); }));
    };
    refreshOn(model->isStopping);
    refreshOn(model->isPaused);
    // Restarting has its own handler because a change also starts or ends the count-down, beyond
    // the redraw that the other observers need.
    tokens_.push_back(model->isRestarting.observe([this](const bool& now) { restartingChanged(now); }));
    tokens_.push_back(
        model->recordingState().observeSessionState([this](const SessionState&) { refresh(); }));
    // The provider may be missing; the meter then stays at zero. With one, the present level is
    // set by hand so that the meter does not wait for the next change.
    if (const auto& levels = model->audioLevelsProvider()) {
        tokens_.push_back(
            levels->audioLevels.observe([this](const AudioLevels& now) { meter_->setLevel(now.level); }));
        meter_->setLevel(levels->audioLevels.get().level);
    }
    refresh();
}

CameraBurnControlsBar::~CameraBurnControlsBar() {
    // The subscriptions and the arc's timer go first, so neither calls into a bar that is being
    // taken down. A task still running is then cancelled.
    tokens_.clear();
    spin_.reset();
    if (running_) {
        running_->cancel();
    }
}

QString CameraBurnControlsBar::statusText() const {
    // isHidden() tells whether the slot itself was hidden, whatever its parents do, so the answer
    // holds even while the panel is not on screen.
    return status_->isHidden() ? QString() : statusLabel_->text();
}

bool CameraBurnControlsBar::statusShown() const {
    return !status_->isHidden();
}

bool CameraBurnControlsBar::stopShowsProgress() const {
    return !stopProgress_->isHidden();
}

double CameraBurnControlsBar::stopProgressAngle() const {
    if (!spin_ || !services_.clock) {
        return 0;
    }
    const auto turn = std::chrono::duration_cast<Clock::Duration>(kSpinPeriod);
    // The remainder keeps the angle within one turn: 1.25 s after the start leaves 0.25 s, which
    // gives 90 degrees.
    const auto into = (services_.clock->continuousNow() - spinStart_) % turn;
    return 360.0 * static_cast<double>(into.count()) / static_cast<double>(turn.count());
}

double CameraBurnControlsBar::stopHoverAmount() const {
    return stopHover_->value();
}

double CameraBurnControlsBar::stopScale() const {
    return scaleAt(stopHoverAmount());
}

double CameraBurnControlsBar::stopShadowOpacity() const {
    return 0.25 * stopHoverAmount();
}

double CameraBurnControlsBar::stopSymbolSide() const {
    return 12 + 2 * stopHoverAmount();
}

void CameraBurnControlsBar::placeStop() {
    // The slot's event filter is installed before the spring is made, so a move or resize may come
    // while there is no hover amount to read.
    if (!stopHover_) {
        return;
    }
    // The spring may pass its ends by a hair; the look stays within them.
    const double p = std::clamp(stopHoverAmount(), 0.0, 1.0);
    // At full hover 32 becomes 35.2 and is rounded to 35. With the slot at x 7 its centre is 23,
    // so the button's left edge goes to 5.5, rounded to 6. The centre is taken from a QRectF
    // because the integer QRect::center() would be off by half a point or more.
    const int side = static_cast<int>(std::lround(kStopSide * scaleAt(p)));
    const QPointF centre = QRectF(stopSlot_->geometry()).center();
    stop_->setFixedSize(side, side);
    stop_->move(static_cast<int>(std::lround(centre.x() - side / 2.0)),
                static_cast<int>(std::lround(centre.y() - side / 2.0)));
    const int symbol = static_cast<int>(std::lround(12 + 2 * p));
    stop_->setIconSize(QSize(symbol, symbol));
    stopProgress_->setGeometry((side - 16) / 2, (side - 16) / 2, 16, 16);
    stop_->raise();
    update(); // the shadow under it
}

void CameraBurnControlsBar::setSpinning(bool spinning) {
    // The timer's existence is the flag for spinning. Returning early when nothing changes keeps
    // spinStart_ as it was, so repeated refreshes do not throw the arc back to the top.
    if (spinning == static_cast<bool>(spin_)) {
        return;
    }
    if (!spinning) {
        spin_.reset();
        return;
    }
    // Without an executor or a clock the arc is still shown, but it stands still at angle 0.
    if (!services_.main || !services_.clock) {
        return;
    }
    spinStart_ = services_.clock->continuousNow();
    // The timer's callback holds the arc through a guarded pointer, which turns null when the
    // widget is destroyed.
    QPointer<QWidget> progress(stopProgress_);
    spin_ = std::make_unique<RepeatingTimer>(
        *services_.main, ValueAnimation::kFrameInterval * 2,
        [progress] {
            if (progress) {
                progress->update();
            }
        },
        *services_.clock);
}

void CameraBurnControlsBar::refresh() {
    const auto model = model_.lock();
    if (!model) {
        return;
    }
    const SessionState state = model->recordingState().sessionState();
    const bool recording = state.kind == SessionState::Kind::recording;
    const bool restarting = model->isRestarting.get();

    // An elapsed time of exactly 0 marks the moment before the first counted time arrives; the
    // next state with a larger value brings the stop symbol back.
    const bool justLive = recording && state.elapsed == 0;
    const bool progress = justLive || stopRunning_;
    stopProgress_->setVisible(progress);
    setSpinning(progress);
    if (progress) {
        stop_->setIcon(QIcon());
        // Clearing the noted name matters: otherwise setSymbol() would later find "stop.fill"
        // still recorded, skip the icon and leave the button blank.
        stop_->setProperty("symbol", QVariant());
    } else {
        setSymbol(stop_, "stop.fill");
    }

    setSymbol(pause_, model->isPaused.get() ? "record.circle.fill" : "pause.circle.fill");
    setBackground(cancel_, white(cancel_->underMouse() ? 1.0 : 0.7));
    setBackground(pause_, white(pause_->underMouse() ? 1.0 : 0.7));
    // The dimmed plate of a running restart wins over the hover look.
    setBackground(restart_, white(restarting ? 0.5 : restart_->underMouse() ? 1.0 : 0.7));

    QFont font = statusLabel_->font();
    font.setFamily("monospace");
    font.setStyleHint(QFont::Monospace);
    bool showMeter = false;
    QString text;
    // The order decides what shows when several states hold at once: stopping beats restarting,
    // and restarting beats the elapsed time. In other states the text stays empty and the slot is
    // hidden.
    if (model->isStopping.get()) {
        text = "Finalising";
        font.setPointSizeF(11);
    } else if (restarting) {
        // A count of 3 shows as "3" in the larger type; once it reaches 0, "Get ready" stands
        // there in the smaller one.
        text = countdown_ < 1 ? QString("Get ready") : QString::number(countdown_);
        font.setPointSizeF(countdown_ > 0 ? 13 : 11);
    } else if (recording) {
        text = minutesSeconds(state.elapsed);
        font.setPointSizeF(13);
        showMeter = true;
    }
    statusLabel_->setFont(font);
    statusLabel_->setText(text);
    meter_->setVisible(showMeter);
    // An empty slot takes no room and no spacing.
    status_->setVisible(!text.isEmpty());
    // The status slot comes and goes and its text changes width, so the pill is fitted to its
    // contents again.
    adjustSize();
}

void CameraBurnControlsBar::restartingChanged(bool restarting) {
    const auto model = model_.lock();
    if (!model) {
        return;
    }
    // Runs for both the start and the end of a restart. The old timer is cancelled first in either
    // case, so two count-downs never run side by side and an ended restart stops ticking.
    if (const auto& timer = model->restartTimer()) {
        timer->cancel();
    }
    model->setRestartTimer(nullptr);
    if (restarting) {
        countdown_ = services_.countInSeconds ? services_.countInSeconds() : 3;
        // A count-in of 0 starts no timer and plays no click; the refresh below goes straight to
        // "Get ready".
        if (countdown_ >= 1 && services_.main && services_.clock) {
            if (services_.playClick) {
                services_.playClick();
            }
            // The model owns this timer, so it can outlive the bar; the guarded pointer makes
            // later ticks do nothing.
            QPointer<CameraBurnControlsBar> self(this);
            model->setRestartTimer(std::make_shared<RepeatingTimer>(
                *services_.main, std::chrono::seconds(1),
                [self] {
                    if (!self) {
                        return;
                    }
                    const auto owner = self->model_.lock();
                    // With a count-in of 3, a click sounds at once while "3" shows. The next two
                    // ticks show 2 and 1 with a click each, the third reaches 0 silently, and the
                    // fourth arrives here and cancels the timer.
                    if (self->countdown_ < 1) {
                        if (owner && owner->restartTimer()) {
                            owner->restartTimer()->cancel();
                        }
                        return;
                    }
                    --self->countdown_;
                    if (self->countdown_ != 0 && self->services_.playClick) {
                        self->services_.playClick();
                    }
                    self->refresh();
                },
                *services_.clock));
        }
    }
    refresh();
}

void CameraBurnControlsBar::run(std::function<Task<void>()> action) {
    // One slot serves the four buttons, so a pause pressed while a stop is still being carried out
    // is dropped, not queued.
    if (running_ && !running_->isDone()) {
        return;
    }
    if (!services_.main) {
        return;
    }
    // The action is called only after the checks above, so a dropped press creates no task.
    running_ = spawn(*services_.main, action());
}

Task<void> CameraBurnControlsBar::stopPressed() {
    const auto model = model_.lock();
    // Checked when the task runs, since the state may have changed after the press. The strong
    // pointer taken above also keeps the model alive across the wait below.
    if (!model || model->isRestarting.get() || model->isStopping.get()) {
        co_return;
    }
    if (services_.focusMainWindow) {
        services_.focusMainWindow();
    }
    // The button turns its progress while the stop is carried out.
    stopRunning_ = true;
    refresh();
    // The bar may be destroyed while the stop is awaited, so the clean-up reaches it through a
    // guarded pointer instead of this.
    QPointer<CameraBurnControlsBar> self(this);
    const auto done = [self] {
        if (self) {
            self->stopRunning_ = false;
            self->refresh();
        }
    };
    try {
        co_await model->stopCapture();
    } catch (...) {
        // The flag is reset before the exception travels on; otherwise a failed stop would leave
        // the arc turning in place of the stop symbol.
        done();
        throw;
    }
    done();
}

Task<void> CameraBurnControlsBar::pausePressed() {
    const auto model = model_.lock();
    if (!model || model->isRestarting.get() || model->isStopping.get()) {
        co_return;
    }
    // One button does both jobs, and the model's state at this moment decides which.
    if (model->isPaused.get()) {
        co_await model->resumeCapture();
    } else {
        co_await model->pauseCapture();
    }
}

Task<void> CameraBurnControlsBar::restartPressed() {
    const auto model = model_.lock();
    if (!model || model->isRestarting.get() || model->isStopping.get()) {
        co_return;
    }
    if (services_.focusMainWindow) {
        services_.focusMainWindow();
    }
    // The count-down is not started here: it follows from the model's isRestarting, through
    // restartingChanged().
    co_await model->restartCapture();
}

bool CameraBurnControlsBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == stopSlot_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        placeStop();
        // Returning false lets the slot handle its own event as usual.
        return false;
    }
    if (watched == stop_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        // Leaving halfway through sends the spring back from where it is, through the same
        // animation.
        stopHover_->animateTo(event->type() == QEvent::Enter ? 1.0 : 0.0);
    }
    // The plates follow the pointer.
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        // Queued, so the refresh runs after the event has been delivered and underMouse() is read
        // then. With the bar as context, Qt drops the call if the bar is destroyed first.
        QMetaObject::invokeMethod(
            this, [this] { refresh(); }, Qt::QueuedConnection);
    }
    return QWidget::eventFilter(watched, event);
}

void CameraBurnControlsBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintControlPlate(painter, rect());

    // The hovered stop button's shadow: soft black, 2 points down, fading out over 6 points. Painted here
    // rather than as an effect on the button, which would nest inside the bar's own opacity effect.
    const double shadow = std::clamp(stopShadowOpacity(), 0.0, 0.25);
    if (shadow > 0) {
        const QRectF button = QRectF(stop_->geometry()).translated(0, 2);
        const double radius = button.width() / 2;
        constexpr double kBlur = 6;
        QColor dark(Qt::black);
        dark.setAlphaF(shadow);
        QRadialGradient gradient(button.center(), radius + kBlur);
        gradient.setColorAt(0, dark);
        // For a button 35 wide the radius is 17.5 and the gradient reaches 23.5. The shadow keeps
        // its full strength up to 14.5, that is 3 points inside the button's edge, and is gone 6
        // points outside it.
        gradient.setColorAt((radius - kBlur / 2) / (radius + kBlur), dark);
        gradient.setColorAt(1, Qt::transparent);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawEllipse(button.center(), radius + kBlur, radius + kBlur);
    }
}

CameraBurnControlsWindowContent::CameraBurnControlsWindowContent(std::shared_ptr<WidgetViewModel> model,
                                                                 CameraBurnBarServices services,
                                                                 QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("CameraBurnControlsWindowContent");
    setAttribute(Qt::WA_TranslucentBackground);
    // Copied out before the services are moved into the bar, because the fade below needs them as
    // well.
    Clock* clock = services.clock;
    Executor* main = services.main;
    bar_ = new CameraBurnControlsBar(model, std::move(services), this);
    opacity_ = new QGraphicsOpacityEffect(bar_);
    // Opacity and fade both start at the model's present state, so opening the panel does not
    // begin with a fade.
    const double shown = model->burnControlsVisible.get() ? 1.0 : 0.0;
    opacity_->setOpacity(shown);
    // The bar takes ownership of the effect, so it is not deleted by hand.
    bar_->setGraphicsEffect(opacity_);
    fade_ = std::make_unique<ValueAnimation>(
        clock, main, ValueAnimation::Timing{ValueAnimation::Curve::easeInOut, kFadeDuration}, shown,
        [this] { opacity_->setOpacity(fade_->value()); });
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(bar_, 0, Qt::AlignHCenter | Qt::AlignTop);
    tokens_.push_back(model->burnControlsVisible.observe([this](const bool&) { refresh(); }));
    tokens_.push_back(model->burnControlsOnTop.observe([this](const bool&) { refresh(); }));
    refresh();
}

CameraBurnControlsWindowContent::~CameraBurnControlsWindowContent() {
    // Subscriptions go before the fade because refresh() uses it, and the fade goes before the
    // child widgets because its callback writes to the bar's opacity effect.
    tokens_.clear();
    fade_.reset();
}

double CameraBurnControlsWindowContent::barOpacity() const {
    return opacity_->opacity();
}

void CameraBurnControlsWindowContent::refresh() {
    const auto model = model_.lock();
    if (!model) {
        return;
    }
    const bool visible = model->burnControlsVisible.get();
    fade_->animateTo(visible ? 1.0 : 0.0);
    // Clicks are switched at once while the opacity takes its 220 ms, so a bar that is still
    // fading out no longer answers the mouse.
    bar_->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
    // The bar always touches the panel's side that overlaps the bubble.
    layout()->setAlignment(bar_, Qt::AlignHCenter |
                                     (model->burnControlsOnTop.get() ? Qt::AlignBottom : Qt::AlignTop));
}

} // namespace qv
