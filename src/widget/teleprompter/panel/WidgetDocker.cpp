/*
 * Keeps two windows side by side, the widget next to the prompter, so that moving one takes the
 * other along. dock picks the side, installs event filters and seats the widget; from then on
 * eventFilter turns moves, resizes, presses and visibility changes into calls to the other
 * methods. grouping_ says which window is carried as the child, and repositioning_ marks the
 * docker's own moves so that they are not answered as if the user had made them. A left press
 * makes the pressed window the leader until endPress restores the resting order, with the widget
 * carried by the prompter, and seats the widget again.
 */
#include "widget/teleprompter/panel/WidgetDocker.h"

#include "platform/async/RepeatingTimer.h"
#include "platform/desktop/PointerProbe.h"
#include "platform/ui/ApplicationDisplay.h"
#include "platform/ui/WindowLayer.h"

#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QVariantAnimation>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace qv {
namespace {

// While a press lasts, the buttons are polled at this pace, so a release Qt missed is noticed
// about a tenth of a second later.
constexpr auto kPressWatchInterval = std::chrono::milliseconds(100);

std::string originText(QPoint origin) {
    return "(" + std::to_string(static_cast<double>(origin.x())) + ", " +
           std::to_string(static_cast<double>(origin.y())) + ")";
}

bool isShown(const QWidget* window) {
    return window && window->isVisible();
}

/// The mouse buttons as the X server sees them: Qt's own idea misses the release of a move the window manager
/// ran, and counts a release the program sent itself.
int serverMouseButtons() {
    // Both sources use 1 for the left and 2 for the right button, the values Qt gives them, so
    // callers can test the result the same way. A probe that has no pointer to report counts as no
    // button held.
    auto probe = applicationPointerProbe();
    if (!probe) {
        return static_cast<int>(QGuiApplication::mouseButtons());
    }
    const auto pointer = probe->pointer();
    if (!pointer) {
        return 0;
    }
    return (pointer->leftButtonDown ? 1 : 0) | (pointer->rightButtonDown ? 2 : 0);
}

/// Where the X server has a window now: a move the window manager made shows here before Qt hears of it.
std::optional<QPoint> serverWindowOrigin(QWidget* window) {
    // The result is comparable with QWidget::pos(), which includes the frame. With a client area
    // at (104, 128) and a frame at (100, 100), the margins are (4, 28), so a server origin of
    // (204, 228) becomes (200, 200).
    const auto clientOrigin = serverClientOrigin(window);
    if (!clientOrigin) {
        return std::nullopt;
    }
    // The client area's origin; the window's frame origin lies by the frame's margins before it.
    return *clientOrigin - (window->geometry().topLeft() - WidgetDocker::frameOf(window).topLeft());
}

bool movableByBackground(const QWidget* window) {
    // The widget window says so through a property its binding sets; other windows through the window layer.
    return isMovableByBackground(window) || window->property("qvMovableByBackground").toBool();
}

} // namespace

// Both server readings are replaceable members, and the code that calls them checks for an empty
// function first.
WidgetDocker::WidgetDocker(Executor& mainExecutor, Clock& clock)
    : pressedMouseButtons(serverMouseButtons), serverOrigin(serverWindowOrigin), mainExecutor_(mainExecutor),
      clock_(clock) {}

// Invalidating alive_ first turns completions and timer ticks that are still pending into no-ops.
// The application object may already be gone, hence the check on qApp.
WidgetDocker::~WidgetDocker() {
    alive_.invalidate();
    stopAnimation();
    if (monitoring_ && qApp) {
        qApp->removeEventFilter(this);
    }
    for (QWidget* window : {prompter_.data(), widget_.data()}) {
        if (window) {
            window->removeEventFilter(this);
        }
    }
}

// Prefers the side where the widget's centre already lies, trailing when the centres are equal,
// and switches just when that side lacks room and the other has it. Take a screen from 0 to 1920,
// a prompter at 1200 that is 620 wide, a widget 300 wide centred at 1650 and a gap of 10: trailing
// would end at 2130, so it goes leading, at 890. If neither side fits, the preference stands.
WidgetDocker::Side WidgetDocker::chooseSide(std::optional<QRect> visibleFrame, QRect widget, QRect prompter,
                                            double gap) {
    const double widgetMid = widget.x() + widget.width() / 2.0;
    const double prompterMid = prompter.x() + prompter.width() / 2.0;
    const Side preferred = widgetMid < prompterMid ? Side::leading : Side::trailing;
    if (!visibleFrame) {
        return preferred;
    }
    const double visibleMinX = visibleFrame->x();
    const double visibleMaxX = visibleFrame->x() + visibleFrame->width();
    const bool leadingFits = visibleMinX <= prompter.x() - gap - widget.width();
    const bool trailingFits = prompter.x() + prompter.width() + gap + widget.width() <= visibleMaxX;
    const bool preferredFits = preferred == Side::leading ? leadingFits : trailingFits;
    const bool otherFits = preferred == Side::leading ? trailingFits : leadingFits;
    if (preferredFits || !otherFits) {
        return preferred;
    }
    return preferred == Side::leading ? Side::trailing : Side::leading;
}

QRect WidgetDocker::frameOf(const QWidget* window) {
    // Qt reads a window's frame margins off the window manager's frame, which can lag a moment behind (a
    // frame still 1 point wide reads as a margin of minus the window's width). A frameless window's frame is
    // its own geometry, with no margins to read.
    if (window->windowFlags().testFlag(Qt::FramelessWindowHint)) {
        return window->geometry();
    }
    return window->frameGeometry();
}

// The tops line up, as y is the prompter's own. Only x depends on the side and, when leading, on
// the widget's width.
QPoint WidgetDocker::dockedOrigin(Side side, QRect widget, QRect prompter, double gap) {
    const double x =
        side == Side::trailing ? prompter.x() + prompter.width() + gap : prompter.x() - gap - widget.width();
    return QPoint(static_cast<int>(std::lround(x)), prompter.y());
}

// Docking the same pair again changes nothing; a different pair is undocked first. Both windows
// must be non-null.
void WidgetDocker::dock(QWidget* widget, QWidget* prompter) {
    if (isDocked_) {
        if (widget_ == widget && prompter_ == prompter) {
            return;
        }
        undock();
    }
    widget_ = widget;
    prompter_ = prompter;

    QScreen* screen = prompter->screen() ? prompter->screen() : widget->screen();
    std::optional<QRect> visible;
    if (screen) {
        visible = screen->availableGeometry();
    }
    // The side is chosen once per docking; later moves and resizes keep it.
    side_ = chooseSide(visible, frameOf(widget), frameOf(prompter), gap);

    isDocked_ = true;
    // These are the baselines from which the first Move event measures its distance, so they are
    // set before the filters go in.
    lastPrompterOrigin_ = prompter->pos();
    lastWidgetOrigin_ = widget->pos();
    prompter->installEventFilter(this);
    widget->installEventFilter(this);

    log("[WidgetDocker] dock side=" + std::string(side_ == Side::leading ? "leading" : "trailing") +
        " widget=" + originText(widget->pos()) + " prompter=" + originText(prompter->pos()));

    if (monitoring_) {
        qApp->removeEventFilter(this);
    }
    // Presses are watched on the whole application because a filter on a window widget does not
    // see clicks delivered to its children.
    qApp->installEventFilter(this);
    monitoring_ = true;

    const WeakToken::Handle alive = alive_.weak();
    // The widget is grouped once it has arrived. If it is already in place or not shown, the
    // completion runs at once.
    reposition(true, [this, alive] {
        if (alive) {
            setGrouping(Grouping::widgetUnderPrompter);
        }
    });
}

void WidgetDocker::undock() {
    if (isDocked_) {
        // Cleared first, so that events arriving during the teardown are ignored by the filter.
        isDocked_ = false;
        for (QWidget* window : {prompter_.data(), widget_.data()}) {
            if (window) {
                window->removeEventFilter(this);
            }
        }
        if (monitoring_) {
            qApp->removeEventFilter(this);
            monitoring_ = false;
        }
        pressWatch_.reset();
        pressed_.reset();
        reseatAfterPress_ = false;
        pressStart_.reset();
    }
    stopAnimation();
    // Has to come before the pointers are cleared, since setGrouping returns early without both
    // windows.
    setGrouping(Grouping::none);
    log("[WidgetDocker] undock");
    widget_.clear();
    prompter_.clear();
}

// Seats the widget at its docked place. The completion runs at once if there is nothing to move,
// otherwise after the move; an animation cut short by stopAnimation drops it.
void WidgetDocker::reposition(bool animated, std::function<void()> completion) {
    auto complete = [&completion] {
        if (completion) {
            completion();
        }
    };
    if (!isDocked_ || !prompter_ || !widget_ || !isShown(widget_)) {
        complete();
        return;
    }
    if (grouping_ == Grouping::prompterUnderWidget) {
        // While the user drags the widget, seating it would pull it away from the pointer. The
        // request is noted and endPress carries it out.
        if (pressed_) {
            reseatAfterPress_ = true;
            complete();
            return;
        }
        setGrouping(Grouping::widgetUnderPrompter);
    }
    const QPoint target = dockedOrigin(side_, frameOf(widget_), frameOf(prompter_), gap);
    const QPoint current = widget_->pos();
    if (std::abs(current.x() - target.x()) < 0.5 && std::abs(current.y() - target.y()) < 0.5) {
        complete();
        return;
    }
    stopAnimation();
    // Stays set for the whole animation, so the Move events of its steps are not taken for moves
    // by the user.
    repositioning_ = true;
    if (animated && animationDuration > 0) {
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(current);
        animation->setEndValue(target);
        // animationDuration is in seconds: 0.25 becomes 250 milliseconds.
        animation->setDuration(static_cast<int>(std::lround(animationDuration * 1000)));
        animation->setEasingCurve(QEasingCurve::OutCubic);
        QPointer<QWidget> widget = widget_;
        connect(animation, &QVariantAnimation::valueChanged, this, [this, widget](const QVariant& value) {
            if (widget) {
                moveWindow(widget, value.toPoint());
            }
        });
        // The state is cleared before the completion runs, so a completion that starts another
        // move finds the docker idle.
        connect(animation, &QVariantAnimation::finished, this, [this, completion, animation] {
            repositioning_ = false;
            animation->deleteLater();
            animation_.clear();
            if (completion) {
                completion();
            }
        });
        animation_ = animation;
        animation->start();
        return;
    }
    moveWindow(widget_, target);
    repositioning_ = false;
    complete();
}

// Disconnecting also discards the completion, so a caller that relied on it for the grouping has
// to set that itself. The finished handler can no longer clear repositioning_, so it is cleared
// here.
void WidgetDocker::stopAnimation() {
    if (auto* animation = qobject_cast<QVariantAnimation*>(animation_.data())) {
        // A re-seat that was cut short leaves the window where it got to; the caller places it anew.
        animation->disconnect(this);
        animation->stop();
        animation->deleteLater();
        animation_.clear();
        repositioning_ = false;
    }
}

bool WidgetDocker::childRelationInPlace() const {
    // The emulated relation holds while both windows show: the docker itself carries the child.
    return isShown(widget_) && isShown(prompter_);
}

// Goes through none first, so a request made while undocked, or with either window hidden, ends as
// none. Taking up a grouping renews both baselines, so earlier moves are not carried a second
// time.
void WidgetDocker::setGrouping(Grouping target) {
    if (!widget_ || !prompter_) {
        return;
    }
    if (target != Grouping::none && target == grouping_ && childRelationInPlace()) {
        return;
    }
    grouping_ = Grouping::none;
    if (isDocked_ && childRelationInPlace() && target != Grouping::none) {
        grouping_ = target;
        lastPrompterOrigin_ = prompter_->pos();
        lastWidgetOrigin_ = widget_->pos();
        // The child is ordered above its parent.
        if (target == Grouping::widgetUnderPrompter) {
            widget_->raise();
        } else {
            prompter_->raise();
        }
    }
}

// The previous flag is restored and not simply cleared, because this also runs inside longer
// operations that need it to stay set. With the baseline updated, a Move event that arrives late
// finds no distance left to carry.
void WidgetDocker::moveWindow(QWidget* window, QPoint origin) {
    const bool was = repositioning_;
    repositioning_ = true;
    window->move(origin);
    if (window == prompter_) {
        lastPrompterOrigin_ = origin;
    } else if (window == widget_) {
        lastWidgetOrigin_ = origin;
    }
    repositioning_ = was;
}

// Applies the distance the parent moved to its child: a prompter going from (100, 100) to (130,
// 90) moves the widget by (30, -10). A move of the current child carries nothing.
void WidgetDocker::carryChild(QWidget* moved, QPoint from) {
    const QPoint delta = moved->pos() - from;
    if (delta.isNull()) {
        return;
    }
    if (moved == prompter_ && grouping_ == Grouping::widgetUnderPrompter && childRelationInPlace()) {
        moveWindow(widget_, widget_->pos() + delta);
    } else if (moved == widget_ && grouping_ == Grouping::prompterUnderWidget && childRelationInPlace()) {
        moveWindow(prompter_, prompter_->pos() + delta);
    }
}

void WidgetDocker::beginPress(Pressed which) {
    QWidget* window = which == Pressed::widget ? widget_.data() : prompter_.data();
    if (!window || !movableByBackground(window)) {
        return;
    }
    // A press whose release was never seen is settled before the new one starts.
    if (pressed_) {
        endPress();
    }
    pressed_ = which;
    reseatAfterPress_ = false;
    // Must precede both steps below: the start positions have to be the real ones for endPress to
    // measure from, and the sync resets the grouping.
    syncFramesFromWindowServer();
    pressStart_ = std::make_pair(prompter_->pos(), widget_->pos());
    setGrouping(which == Pressed::prompter ? Grouping::widgetUnderPrompter : Grouping::prompterUnderWidget);
    const WeakToken::Handle alive = alive_.weak();
    pressWatch_ = std::make_unique<RepeatingTimer>(
        mainExecutor_, kPressWatchInterval,
        [this, alive] {
            if (alive && pressedMouseButtons && pressedMouseButtons() == 0) {
                endPress();
            }
        },
        clock_);
}

// Can be reached from the release event and from the watch; whichever comes second finds no press
// and stops.
void WidgetDocker::endPress() {
    if (pressWatch_) {
        // The watch may be ending the press from its own tick: let the timer go after the tick.
        auto watch = std::shared_ptr<RepeatingTimer>(pressWatch_.release());
        watch->cancel();
        mainExecutor_.post([watch] {});
    }
    if (!pressed_) {
        return;
    }
    const Pressed which = *pressed_;
    pressed_.reset();
    syncFramesFromWindowServer();
    setGrouping(Grouping::widgetUnderPrompter);
    const bool reseat = reseatAfterPress_;
    reseatAfterPress_ = false;
    const auto start = pressStart_;
    pressStart_.reset();
    // The prompter makes up the part of the widget's drag it has not followed yet. If the widget
    // moved by (50, 20) and the prompter by (40, 20), it shifts by (10, 0). With a re-seat pending
    // the vertical part is dropped, and the reposition below lines the widget's top up with the
    // prompter's.
    if (which == Pressed::widget && start && widget_ && prompter_) {
        const QPoint widgetMoved = widget_->pos() - start->second;
        const QPoint prompterMoved = prompter_->pos() - start->first;
        const int dx = widgetMoved.x() - prompterMoved.x();
        const int dy = reseat ? 0 : widgetMoved.y() - prompterMoved.y();
        shiftPrompter(dx, dy);
    }
    reposition(false);
}

// The grouping is dropped even when no window needs moving, so callers have to set it again
// afterwards.
void WidgetDocker::syncFramesFromWindowServer() {
    setGrouping(Grouping::none);
    if (!serverOrigin) {
        return;
    }
    // Only the widget is moved by the window manager, behind Qt's back. The panel moves itself and is moved
    // by the docker: Qt's place for it is the one asked for, which the server may not have reached yet, and
    // reading the server's would put it back a step.
    QWidget* window = widget_.data();
    if (!window) {
        return;
    }
    const auto origin = serverOrigin(window);
    if (origin && (std::abs(origin->x() - window->pos().x()) > 0.5 ||
                   std::abs(origin->y() - window->pos().y()) > 0.5)) {
        moveWindow(window, *origin);
    }
}

// Moves the prompter alone: the grouping is suspended for the move, and restoring it takes the new
// positions as baselines.
void WidgetDocker::shiftPrompter(int dx, int dy) {
    if (!isDocked_ || !prompter_) {
        return;
    }
    if (std::abs(dx) <= 0.5 && std::abs(dy) <= 0.5) {
        return;
    }
    const Grouping remembered = grouping_;
    repositioning_ = true;
    setGrouping(Grouping::none);
    moveWindow(prompter_, prompter_->pos() + QPoint(dx, dy));
    if (remembered != Grouping::none) {
        setGrouping(remembered);
    }
    repositioning_ = false;
}

// The reverse of reposition: the widget's place is taken as given and the prompter moves by the
// drift. If the widget belongs at x 890 but stands at 900, the prompter goes 10 to the right.
void WidgetDocker::followWidget() {
    if (!widget_ || !prompter_) {
        return;
    }
    const QPoint expected = dockedOrigin(side_, frameOf(widget_), frameOf(prompter_), gap);
    const QPoint drift = widget_->pos() - expected;
    shiftPrompter(drift.x(), drift.y());
}

// Watches without intercepting: each path returns false, so events go on to their targets.
bool WidgetDocker::eventFilter(QObject* object, QEvent* event) {
    if (!isDocked_) {
        return false;
    }
    const QEvent::Type type = event->type();

    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
        auto* window = qobject_cast<QWindow*>(object);
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A click also passes through here for the widgets it reaches; looking at native windows
        // alone counts it once.
        if (!window || mouse->button() != Qt::LeftButton) {
            return false;
        }
        if (type == QEvent::MouseButtonPress) {
            if (widget_ && window == widget_->windowHandle()) {
                beginPress(Pressed::widget);
            } else if (prompter_ && window == prompter_->windowHandle()) {
                beginPress(Pressed::prompter);
            }
        } else if (!(pressedMouseButtons && (pressedMouseButtons() & 1))) {
            // A release the program made itself (to hand the drag to the window manager) while the button is
            // still held is not the end of the press: the watch sees the real one.
            endPress();
        }
        return false;
    }

    if (object != prompter_.data() && object != widget_.data()) {
        return false;
    }
    auto* window = static_cast<QWidget*>(object);
    const bool isPrompter = window == prompter_.data();

    switch (type) {
    case QEvent::Move: {
        // The docker filters both the application and the window, so the same Move can arrive
        // twice. Updating the baseline before acting makes the second distance zero.
        const QPoint from = isPrompter ? lastPrompterOrigin_ : lastWidgetOrigin_;
        (isPrompter ? lastPrompterOrigin_ : lastWidgetOrigin_) = window->pos();
        if (repositioning_) {
            break;
        }
        carryChild(window, from);
        // A prompter moved without a press leads: the widget's real place is read, the resting
        // grouping restored and the widget seated without animation.
        if (isPrompter && !pressed_) {
            syncFramesFromWindowServer();
            setGrouping(Grouping::widgetUnderPrompter);
            reposition(false);
        } else if (!isPrompter && !pressed_ && grouping_ == Grouping::none) {
            followWidget();
        }
        break;
    }
    // A new size can change the docked place. A leading widget that grows from 300 to 340 wide has
    // to start 40 further left to keep the gap.
    case QEvent::Resize:
        if (repositioning_) {
            break;
        }
        if (isPrompter) {
            if (!pressed_) {
                reposition(false);
            }
        } else if (pressed_) {
            reseatAfterPress_ = true;
        } else {
            reposition(false);
        }
        break;
    case QEvent::Show:
        // A widget that shows again (the stand-in of an occlusion change) is re-seated beside the prompter.
        if (!isPrompter && !pressed_ && !repositioning_) {
            if (grouping_ != Grouping::none && childRelationInPlace()) {
                break;
            }
            syncFramesFromWindowServer();
            const WeakToken::Handle alive = alive_.weak();
            reposition(true, [this, alive] {
                if (alive) {
                    setGrouping(Grouping::widgetUnderPrompter);
                }
            });
        }
        break;
    case QEvent::Hide:
        if (!isPrompter) {
            // Dropping the grouping is what makes the next Show seat the widget again.
            grouping_ = Grouping::none;
        }
        break;
    case QEvent::Close:
        if (isPrompter) {
            undock();
        } else {
            log("[WidgetDocker] widget closed — closing the prompter");
            // Undocking comes before the callback, so if that closes the prompter, its Close event
            // finds the docker already idle.
            undock();
            if (onWidgetClosed) {
                onWidgetClosed();
            }
        }
        break;
    default:
        break;
    }
    return false;
}

} // namespace qv
