/*
 * Keeps two small panels, the control bar and the corner buttons, attached to the camera window as
 * it moves, and sets their visibility from the pointer position. The constructor builds and places
 * both, then starts an event filter that follows the window and a timer that runs hoverTick().
 * Either can lead to layoutPanels(), which decides which edge of the bubble the bar sits on.
 * close() stops the timer, the observer and the follower before it closes the panels, and the
 * destructor then deletes them. The factory at the end builds controllers and keeps the window
 * number they publish.
 */
#include "widget/annotation/CameraBurnController.h"

#include "coreui/WindowID.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/Panel.h"
#include "platform/ui/WindowLayer.h"
#include "widget/annotation/CameraBubbleCornerControls.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace qv {

namespace {

constexpr char kIncludeOwnWindowsKey[] = "includeOwnWindowsInCapture";
constexpr char kPanelTitle[] = "QuorviaCameraControls";
/// The bar overlaps the bubble's edge by this much.
constexpr int kBarOverlap = 28;
constexpr int kCornerInset = 10;
constexpr double kPinBelow = 44;
constexpr double kUnpinFrom = 84;
constexpr double kFollowInset = 16;
constexpr double kSettledBubbleWidth = 180;
constexpr double kSettledTolerance = 2;

bool includesOwnWindows(const UserDefaults* defaults) {
    return defaults && defaults->boolValue(kIncludeOwnWindowsKey).value_or(false);
}

Panel* makeBurnPanel(QWidget* content) {
    auto* panel = new Panel(Qt::FramelessWindowHint);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout makes the panel the content's parent, so deleting the panel deletes the content
    // too.
    layout->addWidget(content);
    makeNonActivatingPanel(panel);
    setWindowLevel(panel, WindowLevel::status);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    // Closing only hides the panel; the controller deletes it in its destructor, which may come
    // well after close().
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    setOnAllWorkspaces(panel, true);
    panel->setWindowTitle(kPanelTitle);
    return panel;
}

} // namespace

/// Runs the follow handler on every move or resize of the camera window.
class CameraBurnController::WindowFollower final : public QObject {
public:
    WindowFollower(QWidget* window, std::function<void()> follow)
        : window_(window), follow_(std::move(follow)) {
        window->installEventFilter(this);
    }
    ~WindowFollower() override {
        if (window_) {
            window_->removeEventFilter(this);
        }
    }
    QWidget* window() const { return window_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
            follow_();
        }
        return false;
    }

private:
    QPointer<QWidget> window_;
    std::function<void()> follow_;
};

CameraBurnController::CameraBurnController(
    std::shared_ptr<WidgetViewModel> model, CameraBurnEnvironment environment,
    std::function<void(std::optional<std::uint32_t>)> publishWindowNumber)
    : model_(model), env_(std::move(environment)), publishWindowNumber_(std::move(publishWindowNumber)) {
    QWidget* camera = cameraWindow();
    if (camera) {
        const std::uint64_t number = ownWindowId(camera);
        // Zero and numbers that do not fit 32 bits are not published; a plain cast would turn
        // 4294967297 into 1, which could be another window.
        if (number >= 1 && number <= std::numeric_limits<std::uint32_t>::max() && publishWindowNumber_) {
            publishWindowNumber_(static_cast<std::uint32_t>(number));
        }
    }

    controlsContent_ = new CameraBurnControlsWindowContent(model, env_.bar);
    controlsWindow_ = makeBurnPanel(controlsContent_);
    cornerControls_ = new CameraBubbleCornerControls(model, *env_.defaults, *env_.bar.main);
    cornerWindow_ = makeBurnPanel(cornerControls_);
    applySharingType(controlsWindow_, includesOwnWindows(env_.defaults));
    applySharingType(cornerWindow_, controlsWindow_->property("sharingType").toString() == "readOnly");

    // A call already queued on `main` could run after destruction, so the handlers test this
    // handle before they touch the controller.
    const WeakToken::Handle alive = alive_.weak();
    observers_.push_back(NotificationCenter::defaultCenter().addObserver(
        UserDefaults::kDidChangeNotification, *env_.bar.main, [this, alive](const Notification&) {
            if (alive) {
                handleDefaultsChanged();
            }
        }));

    layoutPanels();
    orderFront(controlsWindow_);
    orderFront(cornerWindow_);
    if (camera) {
        // X has no child windows that move with their parent: the panels follow the bubble themselves.
        follower_ = new WindowFollower(camera, [this] { applyAutoPosition(); });
    }

    // Starts the hide delay at creation, so controls that are visible then stay for the full delay
    // even if the pointer never comes near.
    lastHoverAt_ = env_.bar.clock->continuousNow();
    hoverTimer_ = std::make_shared<RepeatingTimer>(
        *env_.bar.main, kHoverInterval,
        [this, alive] {
            if (alive) {
                hoverTick();
            }
        },
        *env_.bar.clock);
}

CameraBurnController::~CameraBurnController() {
    // close() still uses both panels, so it runs before they are deleted; after an earlier close()
    // it returns at once.
    close();
    alive_.invalidate();
    delete controlsWindow_;
    delete cornerWindow_;
}

QWidget* CameraBurnController::cameraWindow() const {
    return env_.cameraWindow ? env_.cameraWindow() : nullptr;
}

void CameraBurnController::applySharingType(Panel* panel, bool readOnly) {
    // The capture leaves the program's own windows out unless the user records them; the flag says which
    // the panel is.
    const char* wanted = readOnly ? "readOnly" : "none";
    if (panel->property("sharingType").toString() != wanted) {
        panel->setProperty("sharingType", wanted);
    }
}

void CameraBurnController::setAutoPositionTarget(std::optional<Rect> target) {
    // Only stored here; the camera window is moved by the next applyAutoPosition(), which its move
    // and resize events trigger.
    autoPositionTarget_ = target;
}

void CameraBurnController::layoutPanels() {
    QWidget* camera = cameraWindow();
    if (!camera) {
        controlsWindow_->setGeometry(200, 200, kBarWidth, kBarHeight);
        return;
    }
    // Settled before any geometry, because the corner panel's edge depends on it too. The model is
    // told only when the value changes.
    const bool pin = shouldPinControlsToTop(camera);
    if (pin != controlsPinnedToTop_) {
        controlsPinnedToTop_ = pin;
        if (const auto model = model_.lock()) {
            model->burnControlsOnTop.set(pin);
        }
    }
    const QRect f = camera->frameGeometry();
    const int x = static_cast<int>(std::lround(f.x() + (f.width() - kBarWidth) / 2.0));
    // Top-left coordinates: under the bubble the bar's top is 28 points above the bubble's bottom edge; over
    // it, the bar's bottom is 28 points below the bubble's top edge.
    const int y = pin ? f.y() + kBarOverlap - kBarHeight : f.y() + f.height() - kBarOverlap;
    controlsWindow_->setGeometry(x, y, kBarWidth, kBarHeight);
    layoutCornerPanel(camera);
}

void CameraBurnController::layoutCornerPanel(QWidget* camera) {
    const QRect f = camera->frameGeometry();
    const int width = cornerControls_->preferredWidth();
    const int height = CameraBubbleCornerControls::kHeight;
    // The edge opposite the bar's: the bubble's top while the bar is under it, its bottom while
    // the bar is pinned to the top.
    const int edge = controlsPinnedToTop_ ? f.y() + f.height() : f.y();
    // Straddles the edge by half its height. For a bubble at x 100, y 300 and 180 wide, with the
    // bar below and one button: x = 100 + 180 - 34 - 10 = 236, y = 300 - 17 = 283.
    cornerWindow_->setGeometry(f.x() + f.width() - width - kCornerInset, edge - height / 2, width, height);
}

bool CameraBurnController::shouldPinControlsToTop(QWidget* camera) const {
    const auto model = model_.lock();
    if (!model) {
        return false;
    }
    // The bar goes to the top only during a take, running or paused; otherwise, or when the usable
    // screen area is unknown, it stays below.
    const bool recording = model->recordingState().sessionState().kind == SessionState::Kind::recording;
    if (!recording && !model->isPaused.get()) {
        return false;
    }
    const std::optional<QRect> visible = env_.visibleFrame ? env_.visibleFrame(camera) : std::nullopt;
    if (!visible) {
        return false;
    }
    const QRect f = camera->frameGeometry();
    // Room between the bubble and the bottom of the usable area, negative when the bubble reaches
    // past it. At 60 either state holds: a bar below stays, since 60 is not under 44, and a pinned
    // bar stays, since 60 is under 84.
    const double gap = (visible->y() + visible->height()) - (f.y() + f.height());
    // Different thresholds for going and coming back, so the bar does not flap at one boundary.
    return controlsPinnedToTop_ ? gap < kUnpinFrom : gap < kPinBelow;
}

void CameraBurnController::handleDefaultsChanged() {
    if (closed_) {
        return;
    }
    const bool readOnly = includesOwnWindows(env_.defaults);
    applySharingType(controlsWindow_, readOnly);
    applySharingType(cornerWindow_, readOnly);
    if (QWidget* camera = cameraWindow()) {
        layoutCornerPanel(camera);
    }
}

void CameraBurnController::applyAutoPosition() {
    if (closed_) {
        return;
    }
    QWidget* camera = cameraWindow();
    if (autoPositionTarget_ && camera) {
        const Rect t = *autoPositionTarget_;
        const QRect f = camera->frameGeometry();
        const double w = f.width();
        const double screenHeight = env_.primaryScreenHeight ? env_.primaryScreenHeight() : 0;
        // The target is in bottom-left coordinates; the window moves by its top-left corner.
        const double left = t.origin.x + t.size.width - kFollowInset - w;
        const double bottom = t.origin.y + kFollowInset;
        // For a target at (100, 200), 400 wide, on a screen 1080 high with a 180 x 180 bubble:
        // left = 100 + 400 - 16 - 180 = 304, bottom = 216, top = 1080 - 216 - 180 = 684.
        const double top = screenHeight - bottom - f.height();
        // At a width of 179 to 181 the bubble counts as settled and the target is dropped, so
        // later moves are no longer overridden. This last placement still uses the copy in t.
        if (std::abs(w - kSettledBubbleWidth) < kSettledTolerance) {
            autoPositionTarget_.reset();
        }
        const QPoint origin(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)));
        // The move can bring the follower back here; finding the window already in place ends that
        // recursion.
        if (camera->frameGeometry().topLeft() != origin) {
            camera->move(origin);
        }
    }
    layoutPanels();
}

void CameraBurnController::hoverTick() {
    const auto model = model_.lock();
    if (!model || closed_) {
        return;
    }
    QWidget* camera = cameraWindow();
    const QPoint p = env_.pointer ? env_.pointer() : QPoint(-1, -1);
    bool hovering =
        controlsWindow_->frameGeometry().contains(p) || (camera && camera->frameGeometry().contains(p));
    if (model->isRestarting.get()) {
        hovering = true;
    }
    const auto now = env_.bar.clock->continuousNow();
    // The delay is measured from the last tick that counted as hovering, so returning to the
    // bubble starts it afresh.
    if (hovering) {
        lastHoverAt_ = now;
        model->burnControlsVisible.set(true);
    } else if (model->burnControlsVisible.get() &&
               now - lastHoverAt_ > std::chrono::duration<double>(kHideAfterSeconds)) {
        model->burnControlsVisible.set(false);
    }
    // Touches the windows only on a change: a tick every 0.12 s must not keep the window system busy.
    const bool visible = model->burnControlsVisible.get();
    // Click-through must be the opposite of visible, so equal values mean the panel is out of
    // step. Hidden controls let clicks pass to what lies beneath.
    if (isClickThrough(controlsWindow_) == visible) {
        setClickThrough(controlsWindow_, !visible);
    }
    if (cornerWindow_->windowOpacity() != (visible ? 1.0 : 0.0)) {
        cornerWindow_->setWindowOpacity(visible ? 1.0 : 0.0);
    }
    // Hidden as well: without a compositing manager a window's opacity is not applied, and the corner panel
    // stayed on the camera's top-right edge through the whole take.
    if (cornerWindow_->isVisible() != visible) {
        if (visible) {
            orderFront(cornerWindow_);
        } else {
            cornerWindow_->hide();
        }
    }
    if (isClickThrough(cornerWindow_) == visible) {
        setClickThrough(cornerWindow_, !visible);
    }
    // Checked on the timer too, because a take can start, pause or end without the window moving.
    if (camera && shouldPinControlsToTop(camera) != controlsPinnedToTop_) {
        layoutPanels();
    }
}

void CameraBurnController::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    if (hoverTimer_) {
        hoverTimer_->cancel();
        hoverTimer_.reset();
    }
    controlsPinnedToTop_ = false;
    if (const auto model = model_.lock()) {
        model->burnControlsOnTop.set(false);
    }
    if (publishWindowNumber_) {
        publishWindowNumber_(std::nullopt);
    }
    observers_.clear();
    delete follower_;
    follower_ = nullptr;
    controlsWindow_->close();
    cornerWindow_->close();
}

CameraBurnEnvironment qtCameraBurnEnvironment(CameraBurnBarServices bar) {
    CameraBurnEnvironment env;
    // Only the services the caller left empty are filled in, so a clock or executor passed in is
    // kept.
    if (!bar.main) {
        bar.main = &MainExecutor::get();
    }
    if (!bar.clock) {
        bar.clock = &Clock::current();
    }
    if (!bar.focusMainWindow) {
        bar.focusMainWindow = [] {
            focusWindow(WindowID::main);
        };
    }
    env.bar = std::move(bar);
    env.defaults = &UserDefaults::standard();
    // Looked up on each call, not stored, so a closed or re-created window leaves no stale
    // pointer.
    env.cameraWindow = [] {
        return findWindow(WindowID::main);
    };
    env.pointer = [] {
        return QCursor::pos();
    };
    env.visibleFrame = [](QWidget* window) -> std::optional<QRect> {
        QScreen* screen = window ? window->screen() : nullptr;
        if (!screen) {
            return std::nullopt;
        }
        return screen->availableGeometry();
    };
    env.primaryScreenHeight = [] {
        QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? screen->geometry().height() : 0;
    };
    return env;
}

CameraBurnControllerFactory::CameraBurnControllerFactory(std::function<CameraBurnEnvironment()> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<CameraBurnControls> CameraBurnControllerFactory::makeControls(WidgetViewModel& model) {
    // A controller may outlive the factory; its late updates then find the weak pointer empty and
    // are dropped.
    std::weak_ptr<std::optional<std::uint32_t>> number = number_;
    // The model must already be owned by a shared_ptr, or shared_from_this() throws.
    return std::make_shared<CameraBurnController>(model.shared_from_this(), environment_(),
                                                  [number](std::optional<std::uint32_t> value) {
                                                      if (auto held = number.lock()) {
                                                          *held = value;
                                                      }
                                                  });
}

void CameraBurnControllerFactory::setBurnedCameraWindowNumber(std::optional<std::uint32_t> windowNumber) {
    *number_ = windowNumber;
}

} // namespace qv
