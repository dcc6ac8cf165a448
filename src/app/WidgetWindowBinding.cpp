#include "app/WidgetWindowBinding.h"

#include "app/WidgetWindowDragger.h"
#include "coreui/WindowID.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "platform/ui/WindowLayer.h"

#include <algorithm>

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWindow>

namespace qv {
namespace {

constexpr const char* kMarkerProperty = "qvWidgetWindow";

std::string identifierOf(const QWidget* window) {
    return window->objectName().toStdString();
}

// Windows that are never the widget window whatever they carry: dialogs and alerts (a launch-time alert may
// be the only window without an identifier), popups and tooltips, and the tray's own window.
bool isNeverWidgetWindow(const QWidget* window) {
    if (qobject_cast<const QDialog*>(window) != nullptr || window->isModal()) {
        return true;
    }
    switch (window->windowType()) {
    case Qt::Dialog:
    case Qt::Sheet:
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
        return true;
    default:
        break;
    }
    return std::string(window->metaObject()->className()).find("QSystemTrayIcon") != std::string::npos;
}

void place(QWidget* window, bool topRight) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    // A window sized by its layout takes its content's size on the layout's next pass: placed before it, the
    // window would be put by a stale size and grow past the screen's edge.
    if (QLayout* layout = window->layout()) {
        layout->activate();
    }
    const QRect visible = screen->availableGeometry();
    // Just after the restyle has replaced the platform window, the frame still carries the old window's
    // margins (the window manager's borders, or a size smaller than the window itself): a frameless window is
    // its own frame, and a frame is never smaller than what it holds.
    const QSize frame = window->windowFlags().testFlag(Qt::FramelessWindowHint)
                            ? window->size()
                            : window->frameGeometry().size().expandedTo(window->size());
    int x = 0;
    int y = 0;
    if (topRight) {
        // The work area's origin is its top-left corner here: 65 px below its top edge.
        x = visible.x() + visible.width() - frame.width() - WidgetWindowBinding::kTopRightMargin;
        y = visible.y() + WidgetWindowBinding::kTopRightMargin;
    } else {
        x = visible.x() + (visible.width() - frame.width()) / 2;
        y = visible.y() + (visible.height() - frame.height()) / 2;
    }
    window->move(x, y);
    // A hidden window is never the key window, whatever the toolkit still counts as active: the restyle hides
    // the window it replaces, and one the toolkit took for active then stayed hidden for good.
    if (!window->isVisible() || !window->isActiveWindow()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
}

} // namespace

// Keeps the bound window wholly inside its screen's work area when its size changes: the window keeps its
// top-left corner on a resize, so content that grows after the placing (the widget replacing the sign-in, the
// recording controls replacing the idle widget) would otherwise push it past the right or bottom edge.
class WidgetWindowBinding::OnScreenKeeper final : public QObject {
public:
    explicit OnScreenKeeper(QWidget* window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            keepOnScreen(static_cast<QWidget*>(object));
        }
        return false;
    }

private:
    static void keepOnScreen(QWidget* window) {
        QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
        if (screen == nullptr || !window->isVisible()) {
            return;
        }
        const QRect visible = screen->availableGeometry();
        // The resize went out at the platform window's position, not the widget's: a late report of an
        // earlier place can have moved the first back while the widget still reads the new one, so the first
        // decides.
        QWindow* handle = window->windowHandle();
        const QRect frame = handle != nullptr ? handle->frameGeometry() : window->frameGeometry();
        const int x = std::max(visible.left(), std::min(frame.left(), visible.right() + 1 - frame.width()));
        const int y = std::max(visible.top(), std::min(frame.top(), visible.bottom() + 1 - frame.height()));
        if (x == frame.left() && y == frame.top()) {
            return;
        }
        if (handle != nullptr) {
            // The widget's own move is a no-op when it already reads the right place.
            handle->setPosition(handle->position() + QPoint(x - frame.left(), y - frame.top()));
        } else {
            window->move(x, y);
        }
    }
};

// Runs the widget's clean-up when the bound window closes.
class WidgetWindowBinding::CloseWatcher final : public QObject {
public:
    CloseWatcher(QWidget* window, std::function<void()> onClose)
        : QObject(window), onClose_(std::move(onClose)) {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Close && identifierOf(static_cast<QWidget*>(object)) == "main-window" &&
            onClose_) {
            onClose_();
        }
        return false;
    }

private:
    std::function<void()> onClose_;
};

WidgetWindowBinding::WidgetWindowBinding(WidgetWindowBindingHost host, Executor& main, Clock& clock,
                                         NotificationCenter& center, NotificationCenter& workspaceCenter,
                                         const void* sender, Options options)
    : host_(std::move(host)), main_(main), clock_(clock), center_(center), workspaceCenter_(workspaceCenter),
      sender_(sender), options_(options) {
    if (qGuiApp != nullptr) {
        focusConnection_ =
            QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, [this](QWindow* focus) {
                for (QWidget* window : windows()) {
                    if (focus != nullptr && window->windowHandle() == focus) {
                        handleWindowDidBecomeKey(window);
                    }
                }
            });
    }
}

WidgetWindowBinding::~WidgetWindowBinding() {
    alive_.invalidate();
    QObject::disconnect(focusConnection_);
    for (Clock::TimerId id : timers_) {
        clock_.cancelTimer(id);
    }
}

std::vector<QWidget*> WidgetWindowBinding::windows() const {
    return applicationWindows();
}

QWidget* WidgetWindowBinding::statusItemWindow() const {
    return host_.statusItemWindow ? host_.statusItemWindow() : nullptr;
}

void WidgetWindowBinding::after(Clock::Duration delay, std::function<void()> step) {
    const WeakToken::Handle alive = alive_.weak();
    ExecutorRef main = main_.ref();
    timers_.push_back(clock_.scheduleAfter(delay, [main, alive, step = std::move(step)] {
        main.post([alive, step] {
            if (alive) {
                step();
            }
        });
    }));
}

void WidgetWindowBinding::ensureWindowSetup(int retries) {
    if (bound_) {
        return;
    }
    for (QWidget* window : windows()) {
        if (identifierOf(window) == "main-window") {
            bindWidgetWindow(window);
            return;
        }
    }
    if (retries > 0) {
        after(kRetryInterval, [this, retries] { ensureWindowSetup(retries - 1); });
        return;
    }
    QWidget* found = findRecoverableWidgetWindow(windows(), statusItemWindow());
    if (found == nullptr) {
        const std::string text =
            "[AppDelegate] ensureWindowSetup: Widget window never appeared after 20 retries (~2s)";
        logger_.error(text);
        QuorviaLogger::remoteLogCapture(text);
        return;
    }
    logger_.warning(
        "[AppDelegate] ensureWindowSetup: bound Widget window via identifier-independent recovery "
        "after 20 retries");
    QuorviaLogger::remoteLogCapture(
        "[AppDelegate] Widget window recovered ~2s after launch (identifier was unstamped)");
    bindRecoveredWidgetWindow(found);
}

void WidgetWindowBinding::scheduleWindowRecovery() {
    after(kRecoveryDelay, [this] {
        if (bound_) {
            return;
        }
        if (QWidget* found = findRecoverableWidgetWindow(windows(), statusItemWindow())) {
            logger_.warning("[AppDelegate] Widget window bound via 10s identifier-independent recovery");
            QuorviaLogger::remoteLogCapture(
                "[AppDelegate] Widget window recovered 10s after launch (identifier was unstamped)");
            bindRecoveredWidgetWindow(found);
            return;
        }
        std::string summaries;
        for (QWidget* window : windows()) {
            summaries += (summaries.empty() ? "" : ", ") + windowSummary(window);
        }
        const std::string text =
            "[AppDelegate] Widget window still unbound 10s after launch (no recoverable window). Windows: [" +
            summaries + "]";
        logger_.error(text);
        QuorviaLogger::remoteLogCapture(text);
    });
}

QWidget* WidgetWindowBinding::findRecoverableWidgetWindow(const std::vector<QWidget*>& windows,
                                                          const QWidget* statusItemWindow) {
    QWidget* candidate = nullptr;
    int count = 0;
    for (QWidget* window : windows) {
        const std::string id = identifierOf(window);
        if (window == statusItemWindow || isNeverWidgetWindow(window) || !window->isVisible() ||
            !(id.empty() || id == "main-window")) {
            continue;
        }
        candidate = window;
        ++count;
    }
    return count == 1 ? candidate : nullptr;
}

void WidgetWindowBinding::bindWidgetWindow(QWidget* window) {
    // Bound once for the life of the bound window. A closed widget window is destroyed, and the one the
    // scenes make anew for a reopen or a take reports itself here: it is taken as the first one was, so it
    // is styled, levelled and placed the same way rather than left where the window manager puts it.
    if (window == nullptr || (window_ && isMarked(window_))) {
        return;
    }
    bound_ = true;
    window_ = window;
    QPointer<QWidget> weakWindow = window;
    sleepObserver_ = workspaceCenter_.addObserver(std::string(kWorkspaceWillSleepNotification), main_,
                                                  [weakWindow](const Notification&) {
                                                      if (weakWindow) {
                                                          weakWindow->close();
                                                      }
                                                  });
    window->setProperty(kMarkerProperty, true);
    new CloseWatcher(window, host_.cleanupWidget);
    new OnScreenKeeper(window);
    configureWidgetWindow(window);
    if (options_.useDragger) {
        WidgetWindowDragger::shared().install();
    }
}

void WidgetWindowBinding::bindRecoveredWidgetWindow(QWidget* window) {
    if (window != nullptr && window->objectName().isEmpty()) {
        setWindowIdentifier(window, WindowID::main);
        window->setWindowRole(QStringLiteral("main-window"));
    }
    bindWidgetWindow(window);
}

bool WidgetWindowBinding::isMarked(const QWidget* window) {
    return window != nullptr && window->property(kMarkerProperty).toBool();
}

void WidgetWindowBinding::configureWidgetWindow(QWidget* window) {
    // A window the window system has not seen yet is set up at once and shown once, styled and in place. One
    // already on screen is restyled on the next turn, which replaces its platform window.
    if (!window->testAttribute(Qt::WA_WState_Created)) {
        styleAndPlace(window);
        return;
    }
    QPointer<QWidget> weakWindow = window;
    const WeakToken::Handle alive = alive_.weak();
    main_.post([this, weakWindow, alive] {
        if (weakWindow && alive) {
            styleAndPlace(weakWindow);
        }
    });
}

void WidgetWindowBinding::styleAndPlace(QWidget* window) {
    styleWidgetWindow(window);
    if (host_.inWidgetState && host_.inWidgetState()) {
        setWindowLevel(window, WindowLevel::status);
        placeWidgetTopRight(window);
        if (host_.startHotKeys) {
            host_.startHotKeys();
        }
    } else {
        setWindowLevel(window, WindowLevel::normal);
        placeWidgetCentered(window);
    }
}

void WidgetWindowBinding::styleWidgetWindow(QWidget* window) const {
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    const Qt::WindowFlags flags = (window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Tool |
                                  Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;
    // Left hidden: placing shows it again, after the move, so that the window manager maps it where it was
    // put rather than where its own placement says.
    setWindowTypeFlags(window, flags);
    window->setProperty(kMovableProperty, true);
    window->setProperty(kMovableByBackgroundProperty, true);
    if (!options_.useDragger) {
        setMovableByBackground(window, true);
    }
}

void WidgetWindowBinding::placeWidgetTopRight(QWidget* window) {
    place(window, true);
}

void WidgetWindowBinding::placeWidgetCentered(QWidget* window) {
    place(window, false);
}

void WidgetWindowBinding::toggleWindow() {
    if (!window_) {
        window_ = findWindow(WindowID::main);
        if (!window_ && host_.openWidgetWindow) {
            // The closed widget window is gone, not hidden: the one made anew binds itself as it comes up.
            QWidget* made = host_.openWidgetWindow();
            if (!window_) {
                window_ = made;
            }
        }
        if (window_) {
            logger_.log("[AppDelegate] toggleWindow: recovered Widget window after nil cache");
        } else {
            const std::string text =
                "[AppDelegate] toggleWindow: Widget window not in window list \u2014 activation no-op";
            logger_.error(text);
            QuorviaLogger::remoteLogCapture(text);
            return;
        }
    }
    if (isSelectionWindowOpen()) {
        return;
    }
    if (!window_->isActiveWindow()) {
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    if (host_.activateApplication) {
        host_.activateApplication();
    }
    if (!window_->isVisible()) {
        window_->show();
    }
    if (window_->windowOpacity() == 0.0) {
        window_->setWindowOpacity(1.0);
    }
    center_.post("appActivated", {{"appActivated", true}}, sender_);
}

void WidgetWindowBinding::handleWindowDidBecomeKey(QWidget* window) {
    if (window != nullptr && identifierOf(window) == "main-window") {
        bindWidgetWindow(window);
    }
}

std::string WidgetWindowBinding::windowSummary(const QWidget* window) {
    const std::string id = identifierOf(window);
    const bool onscreen = window->windowHandle() != nullptr && window->windowHandle()->isExposed();
    return "{title=" + window->windowTitle().toStdString() + ", class=" + window->metaObject()->className() +
           ", id=" + (id.empty() ? std::string("nil") : id) +
           ", visible=" + (window->isVisible() ? "true" : "false") +
           ", onscreen=" + (onscreen ? "true" : "false") + "}";
}

} // namespace qv
