/*
 * Draws the idle controls' record button and type buttons and turns pointer movement over them
 * into a recording choice. Pointer and press events go to RecordingTypeSelection, which changes
 * the shared IdleControlsState through delayed, cancellable tasks; the widgets observe that state
 * and repaint, so they never call each other. A change of the selected type also flips showText
 * off and on, which drives TitleFade on the record button. Presses start a capture on the view
 * model in a separate task. The environment must be resolved beforehand, because its clock,
 * executor, defaults and shortcut registry are dereferenced without a check.
 */
#include "widget/views/RecordButton.h"

#include "core/foundation/Preferences.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "coreui/AsyncButton.h"
#include "coreui/GlobalKeyboardShortcut.h"
#include "coreui/Palette.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Sleep.h"
#include "platform/async/WeakToken.h"
#include "platform/desktop/KeyCombinationText.h"
#include "platform/ui/IconProvider.h"
#include "widget/menus/MenuNavigation.h"
#include "widget/viewmodel/ShortcutRouter.h"
#include "widget/viewmodel/WidgetViewModel.h"
#include "widget/views/ClickThroughBackdrop.h"

#include <cmath>

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>

namespace qv {
namespace {

// The picker builds its buttons in this order, so it is also their order in the row.
constexpr RecordingDisplayType kTypes[] = {RecordingDisplayType::display, RecordingDisplayType::window,
                                           RecordingDisplayType::area, RecordingDisplayType::camera};

// The global shortcut bound on a type's button and shown on the record button; none for the camera.
const ShortcutName* shortcutFor(RecordingDisplayType type) {
    switch (type) {
    case RecordingDisplayType::display:
        return &QuorviaShortcuts::toggleRecordDisplay();
    case RecordingDisplayType::window:
        return &QuorviaShortcuts::toggleRecordWindow();
    case RecordingDisplayType::area:
        return &QuorviaShortcuts::toggleRecordArea();
    case RecordingDisplayType::camera:
        return nullptr;
    }
    // Reached only for a value outside the enumerators; such a value is treated like the camera
    // and has no shortcut.
    return nullptr;
}

const char* symbolFor(RecordingDisplayType type) {
    switch (type) {
    case RecordingDisplayType::display:
        return "display";
    case RecordingDisplayType::window:
        return "macwindow";
    case RecordingDisplayType::area:
        return "rectangle.dashed.badge.record";
    case RecordingDisplayType::camera:
        return "person.crop.rectangle";
    }
    return "";
}

// The window and camera symbols sit a point high to line up with the others.
int iconOffsetFor(RecordingDisplayType type) {
    return type == RecordingDisplayType::window || type == RecordingDisplayType::camera ? -1 : 0;
}

// Multiplies the alpha the colour already has instead of replacing it, so nested calls compound: a
// label at 0.8 with a hint at 0.6 on top gives 0.48.
QColor withAlpha(QColor color, double opacity) {
    color.setAlphaF(color.alphaF() * opacity);
    return color;
}

// Keeps a push button's own drawing off the screen: its owner paints the plate and the label.
class PaintsNothing final : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning true stops the event before the button sees it. Only paint events are swallowed,
    // so presses still work, and child widgets such as TypeIcon still get their own paint events.
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Paint; }
};

// Strips the push button inside an AsyncButton down to a pressable area and returns it. The button
// must already have a layout, since its margins are set without a check. The filter is a child of
// the button and is deleted with it.
QPushButton* bareButtonOf(AsyncButton* async) {
    QPushButton* button = async->button();
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->installEventFilter(new PaintsNothing(button));
    button->layout()->setContentsMargins(0, 0, 0, 0);
    button->setMinimumSize(0, 0);
    return button;
}

// The record button's content: the dot, the title and the shortcut hint, painted in one piece so that the
// hover dimming, the title's fade and the hint share one set of colours.
void paintRecordLabel(QPainter& painter, const QWidget* button, const QString& title, const QString& hint,
                      double labelOpacity, double titleOpacity) {
    constexpr int kPadding = 14;
    constexpr int kDot = 9;
    constexpr int kSpacing = 8;
    const QRect area = button->rect();
    const QColor ink = withAlpha(Palette::mainFont(), labelOpacity);
    const double middle = area.height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawEllipse(QRectF(kPadding, middle - kDot / 2.0, kDot, kDot));

    // The dot, a fixed 8-point gap, and the stack's spacing on both sides of that gap.
    const int titleX = kPadding + kDot + kSpacing + 8 + kSpacing;
    // The right edge still free for the title. In a button 200 wide it starts at 186; a hint 30
    // wide takes 156 to 186 and moves the edge to 148, which leaves the title 101 points from its
    // start at 47.
    int right = area.width() - kPadding;
    if (!hint.isEmpty()) {
        const QFont hintFont = menuFont(button, 13);
        painter.setFont(hintFont);
        // The hint is dimmed from ink, which already carries the label's opacity, but not the
        // title's, so it stays put while the title fades.
        painter.setPen(withAlpha(ink, 0.6));
        const int hintWidth = QFontMetrics(hintFont).horizontalAdvance(hint);
        painter.drawText(QRect(right - hintWidth, 0, hintWidth, area.height()),
                         Qt::AlignRight | Qt::AlignVCenter, hint);
        right -= hintWidth + kSpacing;
    }
    const QFont titleFont = menuFont(button, 14, QFont::Medium);
    painter.setFont(titleFont);
    painter.setPen(withAlpha(ink, titleOpacity));
    // Moved up a point, as the title sits a little above the dot's centre line.
    const QRect titleRect(titleX, -1, std::max(0, right - titleX), area.height());
    // A title too long for the space left ends in an ellipsis. The width is held at zero or more,
    // so a very narrow button gives an empty rectangle and not a negative one.
    painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(titleFont).elidedText(title, Qt::ElideRight, titleRect.width()));
}

// A type button's icon on its small rounded plate.
class TypeIcon final : public QWidget {
public:
    // Mouse events pass through to the push button that holds the icon; without that attribute the
    // icon would be the widget under the pointer. The side of 25 is the 15-point symbol with 5
    // points around it.
    TypeIcon(RecordingDisplayType type, QWidget* parent = nullptr) : QWidget(parent), type_(type) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(25, 25);
    }
    void set(double iconOpacity, double plateOpacity, bool pressed) {
        iconOpacity_ = iconOpacity;
        plateOpacity_ = plateOpacity;
        pressed_ = pressed;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The painter's opacity multiplies what the colours carry, so pressing dims plate and
        // symbol together: a symbol at 0.4 is drawn at 0.32.
        painter.setOpacity(pressed_ ? 0.8 : 1.0);
        if (plateOpacity_ > 0) {
            QPainterPath plate;
            plate.addRoundedRect(QRectF(rect()), 4, 4);
            painter.fillPath(plate, withAlpha(Qt::white, plateOpacity_));
        }
        const QIcon icon = IconProvider::icon(symbolFor(type_));
        if (!icon.isNull()) {
            const QPixmap pixmap =
                IconProvider::tinted(icon, QSize(15, 15), withAlpha(Qt::white, iconOpacity_));
            // The offset is added to the 5-point margin, so the window and camera symbols start at
            // y 4 and the others at y 5.
            painter.drawPixmap(QPoint(5, 5 + iconOffsetFor(type_)), pixmap);
        }
    }

private:
    RecordingDisplayType type_;
    double iconOpacity_ = 0.4;
    double plateOpacity_ = 0;
    bool pressed_ = false;
};

} // namespace

HoverState hoverStateFor(RecordingDisplayType type) {
    switch (type) {
    case RecordingDisplayType::display:
        return HoverState::display;
    case RecordingDisplayType::window:
        return HoverState::window;
    case RecordingDisplayType::area:
        return HoverState::area;
    case RecordingDisplayType::camera:
        return HoverState::camera;
    }
    return HoverState::none;
}

QString recordingTypeTitle(RecordingDisplayType type) {
    switch (type) {
    case RecordingDisplayType::display:
        return QStringLiteral("Screen");
    case RecordingDisplayType::window:
        return QStringLiteral("Window");
    case RecordingDisplayType::area:
        return QStringLiteral("Area");
    case RecordingDisplayType::camera:
        return QStringLiteral("Cam-only");
    }
    return {};
}

QString recordButtonTitle(RecordingDisplayType type) {
    return QStringLiteral("Record %1").arg(recordingTypeTitle(type));
}

// One logger for the whole program, built at the first call.
const QuorviaLogger& widgetViewLogger() {
    static const QuorviaLogger logger("WidgetView");
    return logger;
}

// ---- the selection ----

RecordingTypeSelection::RecordingTypeSelection(WidgetViewModel& model,
                                               std::shared_ptr<IdleControlsState> state,
                                               IdleControlsEnvironment env)
    : model_(model), state_(std::move(state)), env_(std::move(env)) {
    // Whatever sets the selected type, be it a preview, the fall-back or loadSavedType, reaches
    // the title's fade through this one observer.
    selectionObserver_ =
        state_->selectedRecordingType.observe([this](const RecordingDisplayType&) { titleChanged(); });
}

RecordingTypeSelection::~RecordingTypeSelection() {
    cancelHoverTasks();
}

// Cancels the pending fall-back first, so that moving from one type to the next does not bring the
// saved type back in between. It then replaces any earlier preview, which leaves at most one
// pending.
void RecordingTypeSelection::pointerEnteredType(RecordingDisplayType type) {
    if (state_->hoverTask) {
        state_->hoverTask->cancel();
    }
    state_->hoverTask.reset();
    if (state_->hoverEnterTask) {
        state_->hoverEnterTask->cancel();
    }
    std::weak_ptr<IdleControlsState> weak = state_;
    Clock* clock = env_.clock;
    // The state is locked separately before and after the wait, so the sleeping task does not keep
    // it alive. The clock is captured as a plain pointer and has to outlive the task.
    state_->hoverEnterTask = spawn(*env_.mainExecutor, [weak, clock, type]() -> Task<void> {
        if (auto state = weak.lock()) {
            state->hoverState.set(hoverStateFor(type));
        }
        // Cancelling during this wait ends the task, so a pointer that crosses a button in under
        // 350 ms lights its plate but leaves the selected type alone.
        co_await sleepFor(*clock, kPreviewDelay);
        if (auto state = weak.lock()) {
            state->selectedRecordingType.set(type);
        }
    });
}

// Drops the preview that has not happened yet, while one that has stays on the record button until
// the fall-back. Entering a neighbouring button within 500 ms cancels that fall-back again.
void RecordingTypeSelection::pointerLeftType(RecordingDisplayType) {
    if (state_->hoverEnterTask) {
        state_->hoverEnterTask->cancel();
    }
    state_->hoverEnterTask.reset();
    state_->hoverState.set(HoverState::none);
    startFallBack();
}

// Keeps a previewed type selected while the pointer is here. Rest on the window button for 350 ms,
// reach the record button within the next 500 ms, and a press records a window, not the saved
// type.
void RecordingTypeSelection::pointerEnteredRecordButton() {
    state_->hoverRecordState.set(true);
    cancelHoverTasks();
}

void RecordingTypeSelection::pointerLeftRecordButton() {
    state_->hoverRecordState.set(false);
    startFallBack();
}

// Restarts the delay: an earlier fall-back is cancelled, so the 500 ms count from the latest
// leave.
void RecordingTypeSelection::startFallBack() {
    if (state_->hoverTask) {
        state_->hoverTask->cancel();
    }
    std::weak_ptr<IdleControlsState> weak = state_;
    Clock* clock = env_.clock;
    UserDefaults* defaults = env_.defaults;
    state_->hoverTask = spawn(*env_.mainExecutor, [weak, clock, defaults]() -> Task<void> {
        // A cancelled wait throws here, which ends the task without effect.
        co_await sleepFor(*clock, kFallBackDelay);
        // The saved type is read after the wait, not when the pointer leaves, so a type saved in
        // the meantime is the one that comes back.
        if (auto state = weak.lock()) {
            state->selectedRecordingType.set(
                savedRecordingType<RecordingDisplayType>(*defaults).value_or(RecordingDisplayType::display));
        }
    });
}

// Passes the pressed type on directly, because a quick click comes before the 350 ms preview and
// the selection may still hold another type. The selection itself is not set here; the fall-back
// loads the saved type once the pointer leaves.
void RecordingTypeSelection::typePressed(RecordingDisplayType type) {
    // Both stay set: only their cancellation matters here.
    if (state_->hoverTask) {
        state_->hoverTask->cancel();
    }
    if (state_->hoverEnterTask) {
        state_->hoverEnterTask->cancel();
    }
    saveRecordingType(type, *env_.defaults);
    startCapture(type);
}

void RecordingTypeSelection::recordPressed() {
    startCapture(state_->selectedRecordingType.get());
}

TaskHandle<void> RecordingTypeSelection::startCapture(RecordingDisplayType type) {
    // The task owns a share of the model, so a start under way survives the controls being
    // destroyed. The model must itself be held by a shared_ptr, or this call throws
    // std::bad_weak_ptr.
    std::shared_ptr<WidgetViewModel> model = model_.shared_from_this();
    return spawn(*env_.mainExecutor, [model, type]() -> Task<void> {
        try {
            // The camera has its own entry point; the other three types differ only in the capture
            // kind. The awaits sit inside the try block because typePressed and recordPressed drop
            // the handle, so a failure has to be reported here.
            switch (type) {
            case RecordingDisplayType::camera:
                co_await model->beginCameraCapture();
                break;
            case RecordingDisplayType::display:
                co_await model->beginCapture(CaptureKind::display);
                break;
            case RecordingDisplayType::window:
                co_await model->beginCapture(CaptureKind::window);
                break;
            case RecordingDisplayType::area:
                co_await model->beginCapture(CaptureKind::region);
                break;
            }
        } catch (const CancellationError&) {
            // The user backed out of the start: nothing to report.
        } catch (const std::exception& error) {
            widgetViewLogger().error(std::string("[WidgetIdleControlsView] capture start failed: ") +
                                     error.what());
        }
    });
}

RecordingDisplayType RecordingTypeSelection::savedTypeOrDisplay() const {
    return savedRecordingType<RecordingDisplayType>(*env_.defaults).value_or(RecordingDisplayType::display);
}

void RecordingTypeSelection::loadSavedType() {
    state_->selectedRecordingType.set(savedTypeOrDisplay());
}

// Also run by the destructor. An empty handle is skipped, so repeated calls do no harm.
void RecordingTypeSelection::cancelHoverTasks() {
    if (state_->hoverTask) {
        state_->hoverTask->cancel();
    }
    state_->hoverTask.reset();
    if (state_->hoverEnterTask) {
        state_->hoverEnterTask->cancel();
    }
    state_->hoverEnterTask.reset();
}

// Switches showText off and, 50 ms later, on again; the record button answers with a fade-out and
// then a spring. The task is not kept or cancelled here, and as each one ends by setting the flag,
// overlapping changes still leave the title showing.
void RecordingTypeSelection::titleChanged() {
    state_->showText.set(false);
    std::weak_ptr<IdleControlsState> weak = state_;
    Clock* clock = env_.clock;
    spawn(*env_.mainExecutor, [weak, clock]() -> Task<void> {
        try {
            co_await sleepFor(*clock, kTitleFadeOut);
        } catch (const CancellationError&) {
            // The title comes back all the same.
        }
        if (auto state = weak.lock()) {
            state->showText.set(true);
        }
    });
}

// ---- the title's fade ----

// Fades the title out along an ease-out curve and springs it back in, frame by frame on the controls' clock.
class RecordButton::TitleFade {
public:
    static constexpr Clock::Duration kFrame = std::chrono::milliseconds(10);
    // The spring's undamped period in seconds, and below it the damping ratio. The ratio must stay
    // under 1: at 1 the damped frequency becomes zero and frame() divides by it.
    static constexpr double kSpringResponse = 0.3;
    static constexpr double kSpringDamping = 0.8;

    TitleFade(Clock& clock, Executor& executor, std::function<void(double)> apply)
        : clock_(clock), executor_(executor), apply_(std::move(apply)) {}
    // Invalidating the token covers a frame already posted to the executor, which cancelling the
    // timer can no longer take back.
    ~TitleFade() {
        alive_.invalidate();
        stop();
    }

    void fadeOut(double from) { begin(from, 0.0, false); }
    void springIn(double from) { begin(from, 1.0, true); }

private:
    // Starts from the opacity passed in, so a fade interrupted halfway carries on without a jump.
    // The first new value is applied one frame later, not at once.
    void begin(double from, double to, bool spring) {
        stop();
        from_ = from;
        to_ = to;
        spring_ = spring;
        start_ = clock_.continuousNow();
        schedule();
    }
    void stop() {
        if (timer_) {
            clock_.cancelTimer(*timer_);
            timer_.reset();
        }
        // Makes a frame that was posted before the stop fail its generation check, so it can't
        // step the animation that begins next.
        ++generation_;
    }
    void schedule() {
        const WeakToken::Handle alive = alive_.weak();
        const unsigned generation = generation_;
        // The timer callback only posts to the executor and does not touch this object. Members
        // are read in the posted part, after the alive check has passed, so the order of the two
        // conditions matters.
        timer_ = clock_.scheduleAfter(kFrame, [this, alive, generation, main = executor_.ref()] {
            main.post([this, alive, generation] {
                if (alive && generation == generation_) {
                    frame();
                }
            });
        });
    }
    void frame() {
        timer_.reset();
        // Progress comes from elapsed time, not from a count of frames, so late frames make the
        // motion coarser but not longer.
        const double t = std::chrono::duration<double>(clock_.continuousNow() - start_).count();
        double value = to_;
        bool done = true;
        if (spring_) {
            // An under-damped spring from rest: it settles once within a thousandth of its move.
            const double omega = 2 * M_PI / kSpringResponse;
            // With a response of 0.3 and a damping of 0.8, omega is about 20.9, decay about 16.8
            // and damped about 12.6. The envelope falls below a thousandth after roughly 0.41 s,
            // which ends the animation.
            const double decay = kSpringDamping * omega;
            const double damped = omega * std::sqrt(1 - kSpringDamping * kSpringDamping);
            const double offset =
                std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
            done = std::exp(-decay * t) < 1e-3;
            // The last frame uses the target itself, so no small remainder stays behind.
            value = done ? to_ : to_ + (from_ - to_) * offset;
        } else {
            const double duration =
                std::chrono::duration<double>(RecordingTypeSelection::kTitleFadeOut).count();
            const double p = std::min(1.0, t / duration);
            done = p >= 1.0;
            // Quadratic ease-out: 25 ms into the 50 ms, p is 0.5 and the move is 75 percent done,
            // so a title fading from 1 stands at 0.25.
            value = from_ + (to_ - from_) * (1 - (1 - p) * (1 - p));
        }
        // The spring overshoots by about 1.5 percent near 0.25 s; the clamp keeps that from
        // becoming an opacity above 1.
        apply_(std::clamp(value, 0.0, 1.0));
        if (!done) {
            schedule();
        }
    }

    Clock& clock_;
    Executor& executor_;
    std::function<void(double)> apply_;
    std::optional<Clock::TimerId> timer_;
    unsigned generation_ = 0;
    double from_ = 1;
    double to_ = 1;
    bool spring_ = false;
    Clock::ContinuousTime start_{};
    WeakToken alive_;
};

// ---- the record button ----

RecordButton::RecordButton(RecordingTypeSelection& selection, std::shared_ptr<IdleControlsState> state,
                           IdleControlsEnvironment env, QWidget* parent)
    : QWidget(parent), selection_(selection), state_(std::move(state)), env_(std::move(env)) {
    setObjectName(QStringLiteral("recordButton"));
    setFixedHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The button paints its label itself (paintRecordLabel); the pressable part carries an empty one.
    auto* label = new QWidget;
    label->setMinimumSize(1, 1);
    label_ = label;
    // The press action runs as a task and could come after the widget is gone; the QPointer is
    // null by then and the press is dropped.
    QPointer<RecordButton> self(this);
    auto* async = new AsyncButton(
        [self]() -> Task<void> {
            if (self) {
                self->selection_.recordPressed();
            }
            co_return;
        },
        label);
    pressable_ = bareButtonOf(async);
    pressable_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    pressable_->setFixedHeight(44);
    async->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* backdrop = new ClickThroughBackdrop(async);
    backdrop->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(backdrop);
    setAccessibleName(QStringLiteral("Record"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 43)); // black at 0.17
    shadow->setBlurRadius(20);             // a 10-point radius
    shadow->setOffset(0, 4);
    setGraphicsEffect(shadow);

    // The push button's own painting is suppressed, so its pressed state is mirrored here for
    // paintEvent to read.
    QObject::connect(pressable_, &QPushButton::pressed, this, [this] {
        pressed_ = true;
        update();
    });
    QObject::connect(pressable_, &QPushButton::released, this, [this] {
        pressed_ = false;
        update();
    });
    // Must exist before showText is observed below, as that observer dereferences it. The header
    // declares observers_ after fade_, so the tokens are destroyed first.
    fade_ = std::make_unique<TitleFade>(*env_.clock, *env_.mainExecutor,
                                        [this](double opacity) { setTitleOpacity(opacity); });
    observers_.push_back(
        state_->selectedRecordingType.observe([this](const RecordingDisplayType&) { refreshTitle(); }));
    observers_.push_back(state_->hoverRecordState.observe([this](const bool&) {
        refreshTitle();
        update();
    }));
    // Both directions start from the present opacity, which matters when the flag flips back
    // before the fade-out has reached zero.
    observers_.push_back(state_->showText.observe([this](const bool& shown) {
        if (shown) {
            fade_->springIn(titleOpacity_);
        } else {
            fade_->fadeOut(titleOpacity_);
        }
    }));
    refreshTitle();
}

RecordButton::~RecordButton() = default;

QString RecordButton::title() const {
    return recordButtonTitle(state_->selectedRecordingType.get());
}

// Empty for the camera, which has no shortcut, and for a type whose shortcut has no key
// combination at the moment.
QString RecordButton::shortcutHint() const {
    const ShortcutName* name = shortcutFor(state_->selectedRecordingType.get());
    if (!name) {
        return {};
    }
    const auto combination = env_.shortcuts->combination(*name);
    return combination ? QString::fromStdString(displayString(*combination)) : QString();
}

void RecordButton::setTitleOpacity(double opacity) {
    titleOpacity_ = opacity;
    refreshTitle();
}

// paintEvent draws these stored strings and doesn't look them up, so whatever changes the type or
// its shortcut has to come through here to show. The fade also calls it on each frame.
void RecordButton::refreshTitle() {
    shownTitle_ = title();
    shownHint_ = shortcutHint();
    update();
}

void RecordButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(pressed_ ? 0.8 : 1.0);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()), 10, 10);
    // Hovering dims the plate to 0.8 and raises the label from 0.8 to full. A press multiplies
    // both by a further 0.8, so a hovered, pressed plate is drawn at 0.64.
    painter.fillPath(plate, withAlpha(Palette::customRed(), state_->hoverRecordState.get() ? 0.8 : 1.0));
    paintRecordLabel(painter, this, shownTitle_, shownHint_, state_->hoverRecordState.get() ? 1.0 : 0.8,
                     titleOpacity_);
}

void RecordButton::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    selection_.pointerEnteredRecordButton();
}

void RecordButton::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    selection_.pointerLeftRecordButton();
}

void RecordButton::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A shortcut the user recorded since shows from now on.
    refreshTitle();
}

// ---- the type buttons ----

RecordingTypeButton::RecordingTypeButton(RecordingDisplayType type, RecordingTypeSelection& selection,
                                         std::shared_ptr<IdleControlsState> state, QWidget* parent)
    : QWidget(parent), type_(type), selection_(selection), state_(std::move(state)) {
    setObjectName(QStringLiteral("type-") + QString::fromUtf8(rawValue(type).data(), rawValue(type).size()));
    setAccessibleName(recordButtonTitle(type));
    // setFixedHeight below replaces this height limit, so the button ends up at most 48 wide and
    // exactly 25 high, the height of its icon.
    setMaximumSize(48, 52);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* icon = new TypeIcon(type);
    // At most 52 points high, the button is as high as its label: a taller row does not fit under the
    // record button, and the widget's bottom edge cut the icons.
    setFixedHeight(icon->height());
    QPointer<RecordingTypeButton> self(this);
    auto* async = new AsyncButton(
        [self]() -> Task<void> {
            if (self) {
                self->selection_.typePressed(self->type_);
            }
            co_return;
        },
        icon);
    pressable_ = bareButtonOf(async);
    pressable_->setFixedHeight(icon->height());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new ClickThroughBackdrop(async));

    // Holds plain pointers to this widget and its icon. The observers that keep copies are
    // members, and members are destroyed before the QWidget base deletes the children.
    auto redraw = [this, icon] {
        icon->set(iconOpacity(), plateOpacity(), pressable_->isDown());
    };
    QObject::connect(pressable_, &QPushButton::pressed, this, redraw);
    QObject::connect(pressable_, &QPushButton::released, this, redraw);
    observers_.push_back(state_->hoverState.observe([redraw](const HoverState&) { redraw(); }));
    observers_.push_back(
        state_->selectedRecordingType.observe([redraw](const RecordingDisplayType&) { redraw(); }));
    redraw();
}

// Selection wins over hover. Resting on an unselected type shows 0.6 at first and 1.0 once the
// preview selects it; after the pointer leaves, it stays at 1.0 until the fall-back selects
// another type.
double RecordingTypeButton::iconOpacity() const {
    if (state_->selectedRecordingType.get() == type_) {
        return 1.0;
    }
    return state_->hoverState.get() == hoverStateFor(type_) ? 0.6 : 0.4;
}

// Follows the hover alone, so the selected type has no plate unless the pointer is on it.
double RecordingTypeButton::plateOpacity() const {
    return state_->hoverState.get() == hoverStateFor(type_) ? 0.1 : 0.0;
}

void RecordingTypeButton::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    selection_.pointerEnteredType(type_);
}

void RecordingTypeButton::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    selection_.pointerLeftType(type_);
}

RecordingTypePicker::RecordingTypePicker(RecordingTypeSelection& selection,
                                         std::shared_ptr<IdleControlsState> state,
                                         const IdleControlsEnvironment& env, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("recordingTypePicker"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (RecordingDisplayType type : kTypes) {
        // Created without a parent; adding it to the row makes the picker its parent and owner,
        // and buttons_ only points to it.
        auto* button = new RecordingTypeButton(type, selection, state);
        buttons_.push_back(button);
        row->addWidget(button, 0, Qt::AlignVCenter);
        const ShortcutName* name = shortcutFor(type);
        if (!name) {
            continue;
        }
        // The shortcut sends an action to the router and does not go through typePressed. A
        // shortcut with no action is left unbound.
        if (const auto action = ShortcutRouter::actionForShortcut(*name)) {
            globalKeyboardShortcut(
                button, *name, [action = *action] { ShortcutRouter::shared().route(action); }, env.hotKeys);
        }
    }
    // This shortcut has no type button of its own, so it is bound on the picker itself.
    globalKeyboardShortcut(
        this, QuorviaShortcuts::toggleRecordInstant(),
        [] { ShortcutRouter::shared().route(ShortcutRouter::Action::recordInstant); }, env.hotKeys);
}

// The constructor makes one button for each entry of kTypes, so null comes back only for a type
// missing from that list.
RecordingTypeButton* RecordingTypePicker::button(RecordingDisplayType type) const {
    for (RecordingTypeButton* button : buttons_) {
        if (button->type() == type) {
            return button;
        }
    }
    return nullptr;
}

} // namespace qv
