/*
 * Draws the controls of a take: pause, stop and restart with the texts under them, the
 * microphone's name and a live level bar. State stays in the view model, held weakly. Its
 * observables, hover steps, resizes and count-down ticks lead to refresh(), which redraws from the
 * model and then places the cells over an empty layout row. A press runs an action coroutine,
 * which starts the model's operation in a separate task. A restart comes back through isRestarting
 * and starts a count-down whose timer the model keeps. Buttons and animations must exist before
 * the first refresh().
 */
#include "widget/views/WidgetRecordingControlsView.h"

#include "core/hotkeys/GlobalHotKeyManager.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/AsyncButton.h"
#include "coreui/ButtonStyles.h"
#include "coreui/Environment.h"
#include "coreui/GlobalKeyboardShortcut.h"
#include "coreui/Palette.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/async/Task.h"
#include "platform/base/UserDefaults.h"
#include "platform/sound/SoundPlayer.h"
#include "platform/ui/IconProvider.h"
#include "widget/annotation/ValueAnimation.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/session/CountInGate.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/ClickThroughBackdrop.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

namespace recording_controls {

using namespace std::chrono_literals;

/// How a circled symbol is drawn: its glyph alone in the primary colour (palette rendering with a clear
/// secondary), or a disc of the primary colour with the glyph cut out of it (monochrome).
enum class SymbolRendering { glyphOnly, disc };

/// The symbol or the progress indicator of a transport button, drawn at the button's scale. The plate is the
/// button's own (drawn by PlatePainter), so the AsyncButton can fade this label alone while it works.
class ControlFace final : public QWidget {
public:
    // The face lets the mouse through, so presses and hovering reach the button it lies on. `side`
    // is fixed for good; setScale() grows the drawing inside it and never the widget.
    ControlFace(int side, SymbolRendering rendering, QColor primary, Clock& clock, QWidget* parent = nullptr)
        : QWidget(parent), rendering_(rendering), primary_(std::move(primary)), clock_(clock) {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    const std::string& symbol() const { return symbol_; }
    bool showsProgress() const { return progress_; }

    // Repaints only on a real change, like the other setters here: refresh() calls them on each
    // step of a hover animation, mostly with the values they already have.
    void setSymbol(std::string symbol) {
        if (symbol != symbol_) {
            symbol_ = std::move(symbol);
            update();
        }
    }
    /// The symbol's point size (its disc's diameter).
    void setSymbolSize(double points) {
        if (points != symbolSize_) {
            symbolSize_ = points;
            update();
        }
    }
    void setScale(double scale) {
        if (scale != scale_) {
            scale_ = scale;
            update();
        }
    }
    /// The colour the glyph is cut out to (the plate's), for disc rendering.
    void setKnockout(QColor color) { knockout_ = std::move(color); }
    // Switches between the symbol and the turning arc. A repeated call with the same value returns
    // early, so the refreshes that arrive while the arc turns do not set it back to its start.
    void setProgress(bool progress, Executor& executor) {
        if (progress == progress_) {
            return;
        }
        progress_ = progress;
        // The old timer is released in both directions; a new one is made only when progress
        // begins, so a face showing its symbol has no timer asking for repaints.
        spin_.reset();
        if (progress_) {
            spinStart_ = clock_.continuousNow();
            // The timer's callback may be run by the executor after the face is deleted; the
            // guarded pointer is then null and the tick does nothing.
            QPointer<ControlFace> self(this);
            spin_ = std::make_unique<RepeatingTimer>(
                executor, 50ms,
                [self] {
                    if (self) {
                        self->update();
                    }
                },
                clock_);
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // A pressed button dims its face to the same 0.8 that PlatePainter uses for the plate.
        // With any other kind of parent the face is drawn at full strength.
        if (auto* button = qobject_cast<QAbstractButton*>(parentWidget()); button && button->isDown()) {
            painter.setOpacity(0.8);
        }
        // From here on (0, 0) is the middle of the face and sizes are unscaled points, so growth
        // spreads evenly to all sides.
        const QPointF centre = QRectF(rect()).center();
        painter.translate(centre);
        painter.scale(scale_, scale_);
        if (progress_) {
            // The platform's small spinner: an arc turning once a second.
            const double turn = std::chrono::duration<double>(clock_.continuousNow() - spinStart_).count();
            // Only the fraction of the turn counts: 2.25 s after the start gives 0.25, an angle of
            // 90 degrees.
            const double angle = 360.0 * (turn - std::floor(turn));
            QPen pen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap);
            painter.setPen(pen);
            // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock.
            // The arc therefore starts at the top (90) and moves clockwise as the angle is
            // subtracted: at 90 degrees it starts at three o'clock. The negative span draws three
            // quarters of a circle clockwise.
            painter.drawArc(QRectF(-7, -7, 14, 14), static_cast<int>(std::lround((90 - angle) * 16)),
                            -270 * 16);
            return;
        }
        const QIcon icon = IconProvider::icon(symbol_);
        const double disc = symbolSize_;
        // The glyph is rounded to whole points: a 30-point symbol gets 13 (12.6), the stop
        // button's 21-point disc gets 9 (8.82).
        const double glyph = std::round(disc * 0.42);
        // The disc comes before the test for a missing icon, so without an icon the button still
        // shows its disc.
        if (rendering_ == SymbolRendering::disc) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(primary_);
            painter.drawEllipse(QPointF(0, 0), disc / 2, disc / 2);
        }
        if (icon.isNull()) {
            return;
        }
        // The glyph is rendered at the pixels it will cover, scale included, so it stays sharp
        // while the button grows: 9 points at a device ratio of 2 and a scale of 1.1 are 19.8,
        // rounded up to 20 pixels.
        const qreal ratio = devicePixelRatioF() * scale_;
        const QSize pixels(static_cast<int>(std::ceil(glyph * ratio)),
                           static_cast<int>(std::ceil(glyph * ratio)));
        QPixmap pixmap =
            IconProvider::tinted(icon, pixels, rendering_ == SymbolRendering::disc ? knockout_ : primary_);
        // The whole pixmap goes into a rectangle given in points, so the rounding up above does
        // not change the size on screen.
        painter.drawPixmap(QRectF(-glyph / 2, -glyph / 2, glyph, glyph), pixmap, QRectF(pixmap.rect()));
    }

private:
    const SymbolRendering rendering_;
    const QColor primary_;
    Clock& clock_;
    // Used for disc rendering only. Its setter asks for no repaint, so it is set while the button
    // is being built.
    QColor knockout_;
    std::string symbol_;
    double symbolSize_ = 30;
    double scale_ = 1;
    bool progress_ = false;
    // When the current progress began; meaningful only while progress_ is true.
    Clock::ContinuousTime spinStart_{};
    std::unique_ptr<RepeatingTimer> spin_;
};

/// Draws a push button as a plate of a mini control style (its colour, side and corner radius), centred and
/// at a scale, instead of the platform's button.
class PlatePainter final : public QObject {
public:
    // The painter is a child of its button and goes with it, so button_ stays valid for as long as
    // events are filtered. Without a focus policy, a click leaves the keyboard focus where it was.
    PlatePainter(QPushButton* button, ButtonStyle style) : QObject(button), button_(button), style_(style) {
        button->setFlat(true);
        button->setFocusPolicy(Qt::NoFocus);
        button->installEventFilter(this);
    }
    void setColor(QColor color) {
        if (color != style_.backgroundColor) {
            style_.backgroundColor = std::move(color);
            button_->update();
        }
    }
    void setScale(double scale) {
        if (scale != scale_) {
            scale_ = scale;
            button_->update();
        }
    }
    QColor color() const { return style_.backgroundColor; }

protected:
    // Takes over the button's paint event alone. Returning true keeps the platform's button from
    // being drawn over the plate; the face is a child widget with a paint event of its own, so it
    // still appears on top.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Paint) {
            return false;
        }
        QPainter painter(button_);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(button_->isDown() ? 0.8 : 1.0);
        const double side = style_.size * scale_;
        const QRectF plate(QRectF(button_->rect()).center() - QPointF(side / 2, side / 2),
                           QSizeF(side, side));
        // The radius is asked for at the unscaled size and then scaled, so the plate keeps its
        // shape as it grows: at 1.1 the stop plate is 52.8 points wide, while the style is asked
        // about 48.
        const double radius = style_.cornerRadius(plate.size() / scale_) * scale_;
        QPainterPath path;
        path.addRoundedRect(plate, radius, radius);
        painter.fillPath(path, *style_.plate());
        return true;
    }

private:
    QPushButton* button_;
    ButtonStyle style_;
    double scale_ = 1;
};

/// The microphone's level: a faint track across the whole width and, over it, a red bar level x 300 points
/// wide growing from the middle, moving linearly over 0.05 s. The bar may be wider than the view; what lies
/// outside is not drawn.
class LevelBar final : public QWidget {
public:
    // Each step of the width animation asks for a repaint, and paintEvent() reads the width
    // reached so far.
    LevelBar(Executor& executor, Clock& clock, QWidget* parent = nullptr)
        : QWidget(parent),
          width_(&clock, &executor, {ValueAnimation::Curve::linear, 50ms}, 0, [this] { update(); }) {
        setFixedHeight(5);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void setLevel(double level) {
        // The meter may hand over a level that is not a number, infinite or negative; none of them has a
        // width, and drawing one would give the painter an invalid rectangle.
        if (!std::isfinite(level) || level < 0) {
            level = 0;
        }
        // Starts a move towards the new width; barWidth() follows over the animation's 50 ms. A
        // level of 0.5 aims at 150 points.
        width_.animateTo(level * WidgetRecordingControlsView::kLevelScale);
    }
    double barWidth() const { return width_.value(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QColor track(Qt::black);
        track.setAlphaF(0.1);
        painter.fillRect(rect(), track);
        const double bar = barWidth();
        // Silence leaves just the track.
        if (bar <= 0) {
            return;
        }
        const double centre = width() / 2.0;
        // Only the part on screen: a huge level would otherwise overflow the painter's coordinates.
        const double left = std::max(0.0, centre - bar / 2);
        // In a view 200 points wide a 150-point bar runs from 25 to 175. A 300-point bar would run
        // from -50 to 250 and is cut to 0 and 200.
        const double right = std::min(static_cast<double>(width()), centre + bar / 2);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRectF(left, 0, right - left, height()), Palette::customRed());
    }

private:
    ValueAnimation width_;
};

} // namespace recording_controls

using namespace recording_controls;

namespace {

/// The transport row's cells, left to right, with the fixed spacers and the stack's default spacing between.
constexpr int kSmallCellWidth = 50;
// The stop cell is as wide as its resting button; the hover growth spills over the cell without
// moving its neighbours.
constexpr int kStopCellWidth = 48;
constexpr int kSpacerWidth = 13;
constexpr int kRowSpacing = 8;
// Five items, three cells and two spacers, have four gaps between them: 100 + 48 + 26 + 32 = 206
// points.
constexpr int kRowWidth = 2 * kSmallCellWidth + kStopCellWidth + 2 * kSpacerWidth + 4 * kRowSpacing;
constexpr int kRowHeight = 48;
constexpr int kSmallButton = 32;
constexpr int kStopButton = 48;
/// The stop button grows by a tenth under the pointer: its face has room for that.
constexpr int kStopFace = 54;
// Both offsets run from the row's vertical centre down to the centre of the text. The stop cell's
// is larger because its button reaches 24 points down, the small ones 16.
constexpr int kCaptionOffset = 28;
constexpr int kStopTextOffset = 40;

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

// The label ignores the mouse, because these texts may lie over a button's backdrop and must not
// take its clicks or hover.
QLabel* textLabel(QWidget* parent, const char* name, int pixelSize, QColor color) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

/// White with a soft black shadow, as the texts under the stop button are drawn over the camera preview.
QLabel* stopCellLabel(QWidget* parent, const char* name, int pixelSize) {
    QLabel* label = textLabel(parent, name, pixelSize, Qt::white);
    // The label owns the effect once it is set. With no offset the shadow surrounds the letters
    // evenly.
    auto* shadow = new QGraphicsDropShadowEffect(label);
    shadow->setColor(withOpacity(Qt::black, 0.5));
    shadow->setBlurRadius(2);
    shadow->setOffset(0, 0);
    label->setGraphicsEffect(shadow);
    return label;
}

// A task that finishes at once, for a button action whose view is gone.
Task<void> nothing() {
    co_return;
}

/// Runs the model's `operation` in a task of its own and waits for it. The controls may be rebuilt while it
/// runs (a stop ends the take, a restart makes it live again), and the button going with them would otherwise
/// cancel the operation halfway, leaving the model stopping or restarting for good.
Task<void> carryOut(Executor* executor, std::shared_ptr<WidgetViewModel> model,
                    Task<void> (WidgetViewModel::*operation)()) {
    // The task holds the model by shared pointer and refers to nothing of the view, so the
    // operation does not depend on the controls that started it.
    auto handle = spawn(*executor, [model, operation]() -> Task<void> { co_await ((*model).*operation)(); });
    // Waiting keeps the button's own action unfinished until the operation ends, so the button
    // counts as working for that long.
    co_await handle.value();
}

/// "m:ss" of whole seconds.
QString minutesSeconds(double elapsed) {
    // Rounds down and treats a negative time as zero. 75.9 becomes "1:15" and 5 becomes "0:05";
    // there is no hours part, so 3725 reads "62:05".
    const auto seconds = static_cast<long long>(std::max(0.0, std::floor(elapsed)));
    return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

/// An AsyncButton labelled `face`, drawn as a plate of `style`, in a backdrop that takes the first click.
AsyncButton* transportButton(QWidget* holder, const char* name, ControlFace* face, ButtonStyle style,
                             QColor spinner, AsyncButton::Action action, AlertPresenter* alerts,
                             PlatePainter** plate) {
    auto* button = new AsyncButton(std::move(action), face, nullptr, holder, alerts);
    button->setObjectName(name);
    QPushButton* push = button->button();
    // Margins and minimum size are cleared so that the button is exactly as large as its face.
    // PlatePainter centres the plate in the button and the face draws from its own centre, so the
    // two must coincide.
    push->layout()->setContentsMargins(0, 0, 0, 0);
    push->setMinimumSize(0, 0);
    push->setFixedSize(face->size());
    QPalette palette = push->palette();
    // The spinner's colour is handed over through the palette's button text role.
    palette.setColor(QPalette::ButtonText, spinner);
    push->setPalette(palette);
    *plate = new PlatePainter(push, style);
    button->setFixedSize(face->size());
    return button;
}

} // namespace

// The executor and the clock are taken from env_, since the parameter has been moved from by then.
// Members are initialised in the order the class declares them, so env_ must be declared before
// both.
WidgetRecordingControlsView::WidgetRecordingControlsView(WidgetViewModel& model, QWidget* parent,
                                                         RecordingControlsEnvironment environment)
    : QWidget(parent), model_(model.weak_from_this()), env_(std::move(environment)),
      mainExecutor_(env_.mainExecutor ? *env_.mainExecutor : MainExecutor::get()),
      clock_(env_.clock ? *env_.clock : Clock::current()) {
    setObjectName("WidgetRecordingControlsView");
    setAttribute(Qt::WA_TranslucentBackground);
    // Calls left empty in the environment get their defaults here, so the rest of the class can
    // call them without a test.
    if (!env_.focusWindow) {
        env_.focusWindow = [](WindowID id) {
            focusWindow(id);
        };
    }
    if (!env_.playClick) {
        env_.playClick = [] {
            playSound("click", "wav", 0, 0.5f);
        };
    }
    if (!env_.route) {
        env_.route = [](ShortcutRouter::Action action) {
            ShortcutRouter::shared().route(action);
        };
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 10, 0, 6);
    column->setSpacing(6);
    column->addStretch(1); // the rows sit at the bottom of the space offered

    // The row keeps the transport cells' place; the cells themselves are placed over it by placeTexts(),
    // so that the stop button's growth and the texts under the buttons take no layout space.
    transportRow_ = new QWidget(this);
    transportRow_->setObjectName("RecordingTransportRow");
    transportRow_->setFixedHeight(kRowHeight);
    transportRow_->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(transportRow_);
    // Room for the texts under the buttons. The gap covers 30 to 57 points below the row's centre
    // (24 for half the row, 6 of spacing), and the stop cell's texts are centred at 40.
    auto* gap = new QWidget(this);
    gap->setFixedHeight(27);
    gap->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(gap);

    auto* microphoneRow = new QWidget(this);
    microphoneRow->setObjectName("RecordingMicrophoneRow");
    microphoneRow->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* rowLayout = new QHBoxLayout(microphoneRow);
    rowLayout->setContentsMargins(16, 0, 16, 0);
    rowLayout->setSpacing(5);
    const QColor faint = withOpacity(Palette::mainFont(), 0.3);
    microphoneIcon_ = textLabel(microphoneRow, "RecordingMicrophoneIcon", 11, faint);
    // The icon's width, the row's 16-point margins and its spacing of 5 are counted again in
    // refresh() when the name is cut; change them together.
    microphoneIcon_->setFixedSize(11, 11);
    microphoneText_ = textLabel(microphoneRow, "RecordingMicrophoneText", 11, faint);
    microphoneText_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    rowLayout->addStretch(1);
    rowLayout->addWidget(microphoneIcon_, 0, Qt::AlignVCenter);
    rowLayout->addWidget(microphoneText_, 0, Qt::AlignVCenter);
    rowLayout->addStretch(1);
    column->addWidget(microphoneRow);
    // An empty item still gets the column's spacing on both sides, so the level bar sits 12 points
    // below the microphone row and not 6.
    auto* zero = new QWidget(this);
    zero->setFixedHeight(0);
    column->addWidget(zero);
    levelBar_ = new LevelBar(mainExecutor_, clock_, this);
    levelBar_->setObjectName("RecordingLevelBar");
    column->addWidget(levelBar_);

    // Must come before the event filter, the observers and refresh(), which use the faces, labels
    // and animations made here without testing them.
    buildTransportRow();
    transportRow_->installEventFilter(this);

    // The tokens are collected in observers_, which the destructor clears, since the callbacks use
    // `this`.
    auto refreshOn = [this](auto& observable) {
        observers_.push_back(observable.observe([this](const auto&) { refresh(); }));
    };
    refreshOn(model.isPaused);
    refreshOn(model.isStopping);
    refreshOn(model.recordingState().isPipelineActive);
    refreshOn(model.recordingState().selectedMicrophoneDevice);
    observers_.push_back(
        model.recordingState().observeSessionState([this](const SessionState&) { refresh(); }));
    // Not a plain refresh: the count-down has to be started or cleared before the face is redrawn.
    observers_.push_back(
        model.isRestarting.observe([this](const bool& now) { handleRestartingChange(now); }));
    // The model may have no level provider; the bar then stays at zero.
    if (const auto& levels = model.audioLevelsProvider()) {
        observers_.push_back(
            levels->audioLevels.observe([this](const AudioLevels& now) { levelBar_->setLevel(now.level); }));
        // Takes the present level at once, without waiting for the next measurement.
        levelBar_->setLevel(levels->audioLevels.get().level);
    }
    registerShortcuts();
    refresh();
}

// The count-down timer belongs to the model and can outlive this view. Invalidating the token
// makes its next tick cancel the timer and leave `this` alone.
WidgetRecordingControlsView::~WidgetRecordingControlsView() {
    alive_.invalidate();
    observers_.clear();
}

void WidgetRecordingControlsView::buildTransportRow() {
    AlertPresenter* alerts = env_.alerts;
    QPointer<WidgetRecordingControlsView> self(this);
    // Wraps a member action for an AsyncButton. The view is looked up at the press, so an action
    // called after the view is deleted runs nothing().
    auto bound = [self](Task<void> (WidgetRecordingControlsView::*action)()) -> AsyncButton::Action {
        return [self, action]() -> Task<void> {
            return self ? ((*self).*action)() : nothing();
        };
    };

    // Made without a parent: transportButton() passes the face to the AsyncButton as its label.
    pauseFace_ = new ControlFace(kSmallButton, SymbolRendering::glyphOnly, Qt::black, clock_);
    pauseFace_->setSymbolSize(30);
    pause_ = transportButton(
        this, "RecordingPauseButton", pauseFace_,
        ButtonStyle::miniControlButtonSmall(withOpacity(Qt::white, 0.7), Qt::black, kSmallButton), Qt::black,
        bound(&WidgetRecordingControlsView::pauseResumeAction), alerts, &pausePlate_);
    pauseBackdrop_ = new ClickThroughBackdrop(pause_, this);

    // The stop button's error alert has no title: its errors explain themselves.
    auto* stopHolder = new QWidget(this);
    // A parent for the time of construction only, hidden so that it never appears in the view.
    stopHolder->hide();
    // Set before the button is created under the holder, because the holder is gone soon
    // afterwards.
    setErrorAlertTitle(stopHolder, "");
    // At full hover the plate measures 48 x 1.1 = 52.8 points, which fits into the 54-point face
    // and button without being clipped.
    stopFace_ = new ControlFace(kStopFace, SymbolRendering::disc, Qt::white, clock_);
    stopFace_->setKnockout(Palette::customRed());
    stopFace_->setSymbolSize(21);
    stop_ = transportButton(stopHolder, "RecordingStopButton", stopFace_,
                            ButtonStyle::miniControlButton(Palette::customRed(), Qt::white, kStopButton),
                            Qt::white, bound(&WidgetRecordingControlsView::stopAction), alerts, &stopPlate_);
    stopBackdrop_ = new ClickThroughBackdrop(stop_, this);
    // Deleting a widget deletes its children, so the stop button must have moved to its backdrop
    // before this deferred deletion runs.
    stopHolder->deleteLater();

    restartFace_ = new ControlFace(kSmallButton, SymbolRendering::glyphOnly, Qt::black, clock_);
    restartFace_->setSymbol("repeat.circle.fill");
    restartFace_->setSymbolSize(30);
    restart_ = transportButton(
        this, "RecordingRestartButton", restartFace_,
        ButtonStyle::miniControlButtonSmall(withOpacity(Qt::white, 0.7), Qt::black, kSmallButton), Qt::black,
        bound(&WidgetRecordingControlsView::restartAction), alerts, &restartPlate_);
    restartBackdrop_ = new ClickThroughBackdrop(restart_, this);

    const QColor captionColor = withOpacity(Palette::mainFont(), 0.6);
    pauseCaption_ = textLabel(this, "RecordingPauseCaption", 11, captionColor);
    restartCaption_ = textLabel(this, "RecordingRestartCaption", 11, captionColor);
    // This caption never changes, so it is cut to its cell once; the pause caption changes with
    // the state and is cut in refresh().
    restartCaption_->setText(
        restartCaption_->fontMetrics().elidedText("Restart", Qt::ElideRight, kSmallCellWidth));
    elapsedText_ = stopCellLabel(this, "RecordingElapsedText", 14);
    // Digits of equal width keep the centred time from shifting sideways as it counts.
    QFont mono = elapsedText_->font();
    mono.setFamily("DejaVu Sans Mono");
    mono.setStyleHint(QFont::Monospace);
    elapsedText_->setFont(mono);
    finalisingText_ = stopCellLabel(this, "RecordingFinalisingText", 10);
    finalisingText_->setText("Finalising");
    countdownText_ = stopCellLabel(this, "RecordingCountdownText", 15);

    // Hovering is watched on the backdrops; eventFilter() tells the three buttons apart by these
    // pointers.
    for (QWidget* backdrop : {pauseBackdrop_, stopBackdrop_, restartBackdrop_}) {
        backdrop->installEventFilter(this);
    }
    // The hover animations run between 0 and 1. Each step calls refresh(), which reads all three,
    // so none may be started before the last is built.
    pauseHover_ = std::make_unique<ValueAnimation>(
        &clock_, &mainExecutor_, ValueAnimation::Timing{ValueAnimation::Curve::easeIn, 200ms}, 0,
        [this] { refresh(); });
    restartHover_ = std::make_unique<ValueAnimation>(
        &clock_, &mainExecutor_, ValueAnimation::Timing{ValueAnimation::Curve::easeIn, 200ms}, 0,
        [this] { refresh(); });
    stopHover_ = std::make_unique<ValueAnimation>(
        &clock_, &mainExecutor_, ValueAnimation::Timing{ValueAnimation::Curve::spring, 150ms}, 0, [this] {
            refresh();
            update(); // the shadow under the button
        });
}

void WidgetRecordingControlsView::registerShortcuts() {
    using Action = ShortcutRouter::Action;
    // The keys that start a recording are bound here along with those that control a take.
    const std::pair<const ShortcutName&, Action> bindings[] = {
        {QuorviaShortcuts::togglePauseResumeRecording(), Action::pauseResumeRecording},
        {QuorviaShortcuts::toggleRestartRecording(), Action::restartRecording},
        {QuorviaShortcuts::toggleStopRecording(), Action::stopRecording},
        {QuorviaShortcuts::toggleRecordDisplay(), Action::recordDisplay},
        {QuorviaShortcuts::toggleRecordWindow(), Action::recordWindow},
        {QuorviaShortcuts::toggleRecordInstant(), Action::recordInstant},
        {QuorviaShortcuts::toggleCancelRecording(), Action::cancelRecording},
    };
    for (const auto& [name, action] : bindings) {
        // The callback holds copies of the route function and the action, so it needs no access to
        // the view. Shortcuts go to the router and do not call the button actions below.
        globalKeyboardShortcut(
            this, name, [route = env_.route, action = action] { route(action); }, env_.hotKeys);
    }
}

// A press is ignored while the model restarts or stops, so two operations on the take do not
// overlap from here. The stop and restart actions begin with the same test.
Task<void> WidgetRecordingControlsView::pauseResumeAction() {
    const auto model = model_.lock();
    if (!model || model->isRestarting.get() || model->isStopping.get()) {
        co_return;
    }
    // Whether to pause or resume is decided once, at the press; a later change of isPaused does
    // not affect the running operation.
    co_await carryOut(&mainExecutor_, model,
                      model->isPaused.get() ? &WidgetViewModel::resumeCapture
                                            : &WidgetViewModel::pauseCapture);
}

Task<void> WidgetRecordingControlsView::stopAction() {
    const auto model = model_.lock();
    if (!model || model->isRestarting.get() || model->isStopping.get()) {
        co_return;
    }
    // The window is brought forward before the wait. The stop may cause this view to be rebuilt,
    // so nothing of it may be used after the co_await.
    env_.focusWindow(WindowID::main);
    co_await carryOut(&mainExecutor_, model, &WidgetViewModel::stopCapture);
}

Task<void> WidgetRecordingControlsView::restartAction() {
    const auto model = model_.lock();
    if (!model || model->isRestarting.get() || model->isStopping.get()) {
        co_return;
    }
    env_.focusWindow(WindowID::main);
    // No count-down is started here: that happens in handleRestartingChange() when the model's
    // isRestarting changes.
    co_await carryOut(&mainExecutor_, model, &WidgetViewModel::restartCapture);
}

std::string WidgetRecordingControlsView::pauseSymbol() const {
    return pauseFace_->symbol();
}

QString WidgetRecordingControlsView::pauseCaption() const {
    return pauseCaption_->text();
}

bool WidgetRecordingControlsView::stopShowsProgress() const {
    return stopFace_->showsProgress();
}

// Tests the label's own hidden flag, not whether it is on screen, so the answer is right even
// while the whole view is not shown. The first match wins, in the order elapsed, finalising,
// countdown.
QString WidgetRecordingControlsView::stopCellText() const {
    for (QLabel* label : {elapsedText_, finalisingText_, countdownText_}) {
        if (!label->isHidden()) {
            return label->text();
        }
    }
    return {};
}

// refresh() keeps the symbol's name as a property of the label, as it cannot be read back from the
// pixmap.
std::string WidgetRecordingControlsView::microphoneSymbol() const {
    return microphoneIcon_->property("symbol").toString().toStdString();
}

QString WidgetRecordingControlsView::microphoneText() const {
    return microphoneText_->text();
}

// The width at this moment of the animation, which may still be on its way to the last level.
double WidgetRecordingControlsView::levelBarWidth() const {
    return levelBar_->barWidth();
}

// Brings the whole face in line with the model. It can run at any time and any number of times,
// since it derives everything from current values; once the model is gone the last face simply
// stays.
void WidgetRecordingControlsView::refresh() {
    const auto model = model_.lock();
    if (!model) {
        return;
    }
    const SessionState state = model->recordingState().sessionState();
    const bool paused = model->isPaused.get();
    const bool restarting = model->isRestarting.get();
    const bool stopping = model->isStopping.get();

    pauseFace_->setSymbol(paused ? "record.circle.fill" : "pause.circle.fill");
    // The captions stay inside their 50-point cells, cut at the end when longer.
    pauseCaption_->setText(pauseCaption_->fontMetrics().elidedText(paused ? "Resume" : "Pause",
                                                                   Qt::ElideRight, kSmallCellWidth));
    // The plate goes from 70% white at rest to fully white under the pointer; halfway through the
    // hover it is at 0.85.
    pausePlate_->setColor(withOpacity(Qt::white, 0.7 + 0.3 * pauseHover_->value()));
    // During a restart the plate stays at 0.5 whatever the pointer does.
    restartPlate_->setColor(withOpacity(Qt::white, restarting ? 0.5 : 0.7 + 0.3 * restartHover_->value()));

    const double stopAmount = stopHover_->value();
    const bool pipelineActive = model->recordingState().isPipelineActive.get();
    // Until the pipeline is active the arc takes the symbol's place. The symbol below is set all
    // the same, so it is ready when the arc ends.
    stopFace_->setProgress(!pipelineActive, mainExecutor_);
    stopFace_->setSymbol("stop.circle.fill");
    // Size and scale add up: at full hover the disc is 25.2 points, drawn at 1.1 as about 27.7,
    // while the plate only grows by the tenth.
    stopFace_->setSymbolSize(21 + 4.2 * stopAmount);
    stopFace_->setScale(1 + 0.1 * stopAmount);
    stopPlate_->setScale(1 + 0.1 * stopAmount);

    const bool recording = state.kind == SessionState::Kind::recording;
    // The three texts share one place under the stop button, so the elapsed time gives way to both
    // of the others.
    elapsedText_->setVisible(recording && !restarting && !stopping);
    elapsedText_->setText(minutesSeconds(state.elapsed));
    finalisingText_->setVisible(stopping);
    countdownText_->setVisible(restarting);
    QFont countdownFont = countdownText_->font();
    // One test picks both size and text: 3 is shown as a 15-pixel "3", while 0 gives "Get ready"
    // at 10 pixels to fit the longer words.
    countdownFont.setPixelSize(countdown_ >= 1 ? 15 : 10);
    countdownText_->setFont(countdownFont);
    countdownText_->setText(countdown_ >= 1 ? QString::number(countdown_) : QString("Get ready"));

    const Device microphone = model->recordingState().selectedMicrophoneDevice.get();
    // The absence of a microphone is recognised by the device's id, not by its name.
    const bool none = microphone.id == Device::none.id;
    const char* symbol = none ? "mic.slash.fill" : "mic.fill";
    // The icon is tinted again only when the symbol changes, as refresh() also runs on each hover
    // step.
    if (microphoneIcon_->property("symbol").toString() != symbol) {
        microphoneIcon_->setProperty("symbol", symbol);
        const qreal ratio = devicePixelRatioF();
        QPixmap pixmap = IconProvider::tinted(IconProvider::icon(symbol), QSize(11, 11) * ratio,
                                              withOpacity(Palette::mainFont(), 0.3));
        // The pixmap has 11 points times the ratio in pixels, 22 at a ratio of 2; setting the
        // ratio makes it measure 11 points again.
        pixmap.setDevicePixelRatio(ratio);
        microphoneIcon_->setPixmap(pixmap);
    }
    const QString name = none ? QString("Microphone Disabled") : QString::fromStdString(microphone.name);
    // Keeps the whole name, since the label may hold a shortened one.
    microphoneText_->setProperty("fullText", name);
    // What the margins (2 x 16), the icon (11) and the spacing (5) leave: 152 of 200 points.
    // Before the first layout the view may be narrower than that, hence the lower limit of zero.
    const int room = std::max(0, width() - 32 - 11 - 5);
    microphoneText_->setText(microphoneText_->fontMetrics().elidedText(name, Qt::ElideRight, room));
    // Comes last because the places depend on the size hints of the texts and fonts set above.
    placeTexts();
}

// Places buttons and texts by hand, in this view's coordinates. They are siblings of the transport
// row, which only supplies the geometry.
void WidgetRecordingControlsView::placeTexts() {
    const QRect row = transportRow_->geometry();
    // In a row 300 points wide at x = 0 the cells start at 47. The centres are then 72 for pause,
    // 150 for stop (47 + 50 + 16 + 13 + 24, the row's middle) and 228 for restart.
    const int left = row.x() + (row.width() - kRowWidth) / 2;
    const int centreY = row.y() + kRowHeight / 2;
    const int pauseX = left + kSmallCellWidth / 2;
    const int stopX = left + kSmallCellWidth + 2 * kRowSpacing + kSpacerWidth + kStopCellWidth / 2;
    const int restartX = left + kRowWidth - kSmallCellWidth / 2;
    // Gives the widget its preferred size around the point. A width of zero or more replaces the
    // preferred one, as for the captions, which get exactly their cell's width.
    auto centreOn = [](QWidget* widget, int x, int y, int width = -1) {
        QSize size = widget->sizeHint();
        if (width >= 0) {
            size.setWidth(width);
        }
        widget->setGeometry(x - size.width() / 2, y - size.height() / 2, size.width(), size.height());
    };
    centreOn(pauseBackdrop_, pauseX, centreY);
    centreOn(stopBackdrop_, stopX, centreY);
    centreOn(restartBackdrop_, restartX, centreY);
    centreOn(pauseCaption_, pauseX, centreY + kCaptionOffset, kSmallCellWidth);
    centreOn(restartCaption_, restartX, centreY + kCaptionOffset, kSmallCellWidth);
    // Hidden texts are placed too, so a label is already in position when it becomes visible. Each
    // gets two points more than it needs on either side.
    for (QLabel* text : {elapsedText_, finalisingText_, countdownText_}) {
        centreOn(text, stopX, centreY + kStopTextOffset, text->sizeHint().width() + 4);
    }
    // The texts overlap the area of the buttons' backdrops and must be stacked above them to stay
    // visible; they let the mouse through, so clicks still arrive below.
    for (QWidget* child : {static_cast<QWidget*>(pauseCaption_), static_cast<QWidget*>(restartCaption_),
                           static_cast<QWidget*>(elapsedText_), static_cast<QWidget*>(finalisingText_),
                           static_cast<QWidget*>(countdownText_)}) {
        child->raise();
    }
}

void WidgetRecordingControlsView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The room for the microphone's name depends on the width, so a full refresh is needed; it
    // also places the cells again.
    refresh();
}

bool WidgetRecordingControlsView::eventFilter(QObject* watched, QEvent* event) {
    // The row can move without this view being resized, for instance when the column is laid out
    // again, and the cells have to follow it.
    if (watched == transportRow_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        placeTexts();
    }
    const bool enter = event->type() == QEvent::Enter;
    // Entering aims the animation at 1 and leaving at 0. The event is not consumed, so the
    // backdrop still receives it.
    if (enter || event->type() == QEvent::Leave) {
        if (watched == pauseBackdrop_) {
            pauseHovered_ = enter;
            pauseHover_->animateTo(enter ? 1 : 0);
        } else if (watched == restartBackdrop_) {
            discardHovered_ = enter;
            restartHover_->animateTo(enter ? 1 : 0);
        } else if (watched == stopBackdrop_) {
            stopHovered_ = enter;
            stopHover_->animateTo(enter ? 1 : 0);
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Cancels the timer but leaves it with the model. countdownTick() runs inside that timer's own
// callback and uses only this; the other callers also clear the model's pointer.
void WidgetRecordingControlsView::invalidateRestartTimer() {
    if (const auto model = model_.lock(); model && model->restartTimer()) {
        model->restartTimer()->cancel();
    }
}

// Follows both edges of the model's flag: on starts the count-down, off ends it, even when it has
// not run out.
void WidgetRecordingControlsView::handleRestartingChange(bool restarting) {
    const auto model = model_.lock();
    if (!model) {
        return;
    }
    if (restarting) {
        startCountdown();
    } else {
        invalidateRestartTimer();
        model->setRestartTimer(nullptr);
    }
    refresh();
}

// Needs a living model and does not test for one; its caller, handleRestartingChange(), has just
// locked it.
void WidgetRecordingControlsView::startCountdown() {
    const auto model = model_.lock();
    // An earlier count-down is cancelled first, as two timers would both lower countdown_.
    invalidateRestartTimer();
    model->setRestartTimer(nullptr);
    countdown_ = countInSeconds(env_.defaults ? *env_.defaults : UserDefaults::standard());
    if (countdown_ < 1) {
        return; // "Get ready" at once: no click, no timer
    }
    // The click for the first number, which is shown at once. From 3 there are three clicks, at 3,
    // 2 and 1; reaching 0 shows "Get ready" silently, and the tick after that cancels the timer.
    env_.playClick();
    // The model keeps the timer and the timer keeps this callback. The callback therefore holds
    // the model weakly, to avoid a cycle, and tests the token before it touches `this`.
    const WeakToken::Handle alive = alive_.weak();
    model->setRestartTimer(std::make_shared<RepeatingTimer>(
        mainExecutor_, kCountdownInterval,
        [this, alive, weakModel = model_] {
            if (!alive) {
                // The face was rebuilt: its count-down has no one to show it.
                if (const auto owner = weakModel.lock(); owner && owner->restartTimer()) {
                    owner->restartTimer()->cancel();
                }
                return;
            }
            countdownTick();
        },
        clock_));
}

void WidgetRecordingControlsView::countdownTick() {
    // Reached one interval after the count came to 0: there is nothing left to show, so the timer
    // ends itself here.
    if (countdown_ < 1) {
        invalidateRestartTimer();
        return;
    }
    --countdown_;
    // Zero is the step to "Get ready", which has no click.
    if (countdown_ != 0) {
        env_.playClick();
    }
    refresh();
}

} // namespace qv
