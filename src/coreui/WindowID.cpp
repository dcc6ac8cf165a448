/*
 * Maps window identifiers to fixed strings, finds windows by the object name that carries such a
 * string, and focuses, raises or hides the window found. The second half tells callers when a
 * window becomes active or closes: onWindowOpenClose() plants a WindowAccessor in a view, which
 * finds the host window one event-loop turn later and registers it with the shared WindowObserver.
 * That registry keeps one Observer per window as an event filter and drops it on close or
 * destruction.
 */
#include "coreui/WindowID.h"

#include "platform/ui/WindowLayer.h"

#include <array>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

namespace qv {
namespace {

// Both lookups and the window search read this table. A new WindowID needs a row here and a larger
// array size; without the row rawValue() returns an empty view for it. The views point at string
// literals, so they stay valid for the whole process.
constexpr std::array<std::pair<WindowID, std::string_view>, 7> kRawValues{{
    {WindowID::main, "main-window"},
    {WindowID::auth, "auth"},
    {WindowID::uploads, "uploads"},
    {WindowID::information, "info-window"},
    {WindowID::settings, "settings"},
    {WindowID::selectionView, "selection-view"},
    {WindowID::selectionOverlay, "selection-overlay"},
}};

bool hasIdentifier(const QWidget* window, WindowID id) {
    return window->objectName().toStdString() == rawValue(id);
}

} // namespace

std::string_view rawValue(WindowID id) {
    for (const auto& [value, raw] : kRawValues) {
        if (value == id) {
            return raw;
        }
    }
    return {};
}

std::optional<WindowID> windowIDFromRawValue(std::string_view raw) {
    for (const auto& [value, text] : kRawValues) {
        if (text == raw) {
            return value;
        }
    }
    return std::nullopt;
}

// The name is stored from UTF-8 and hasIdentifier() converts it back to UTF-8, so the two compare
// byte for byte.
void setWindowIdentifier(QWidget* window, WindowID id) {
    window->setObjectName(
        QString::fromUtf8(rawValue(id).data(), static_cast<qsizetype>(rawValue(id).size())));
}

QWidget* findWindow(WindowID id) {
    for (QWidget* window : applicationWindows()) {
        if (hasIdentifier(window, id)) {
            return window;
        }
    }
    return nullptr;
}

namespace {

// Asks for the focus again once the window system has mapped a window that was just shown: a request made
// before the map is ignored by the window manager.
class ActivateWhenExposed final : public QObject {
public:
    // The native window is the parent, so a window destroyed before it is ever exposed takes this
    // object with it.
    explicit ActivateWhenExposed(QWindow* window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* window = static_cast<QWindow*>(object);
        // Qt also sends Expose when a window stops being exposed, hence the second test.
        if (event->type() == QEvent::Expose && window->isExposed()) {
            window->requestActivate();
            window->removeEventFilter(this);
            // Deferred because this object's own event filter is still running.
            deleteLater();
        }
        return false;
    }
};

} // namespace

void focusWindow(WindowID id) {
    QWidget* window = findWindow(id);
    if (!window) {
        return;
    }
    // Only this process is activated: with a second copy running, the other copy must not come forward.
    if (window->isActiveWindow()) {
        return;
    }
    // Read before show(), which changes the visibility. Only a window that was not yet exposed
    // needs the second activation request below.
    const bool wasShown =
        window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed();
    window->show();
    window->raise();
    window->activateWindow();
    if (!wasShown && window->windowHandle()) {
        new ActivateWhenExposed(window->windowHandle());
    }
}

void raiseWindow(WindowID id) {
    QWidget* window = findWindow(id);
    if (window != nullptr && !window->isActiveWindow()) {
        window->activateWindow();
        window->raise();
    }
}

// Pass a non-null window: a widget that has no native window yet reports a null handle and would
// match null.
QWidget* topLevelWidgetOf(const QWindow* window) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == window) {
            return widget;
        }
    }
    return nullptr;
}

void hideWindow(WindowID id) {
    if (QWidget* window = findWindow(id)) {
        window->setWindowOpacity(0.0);
    }
}

bool isSelectionWindowOpen() {
    return findWindow(WindowID::selectionView) != nullptr ||
           findWindow(WindowID::selectionOverlay) != nullptr;
}

class WindowObserver::Observer final : public QObject {
public:
    Observer(WindowObserver& owner, QWidget* window, Handler open, Handler close)
        : openHandler(std::move(open)), closeHandler(std::move(close)), owner_(owner), window_(window) {
        window->installEventFilter(this);
        // The pointer serves only as the map key here, since the widget is already being destroyed
        // when the signal arrives.
        connect(window, &QObject::destroyed, this, [this, window] { owner_.remove(window); });
    }
    ~Observer() override { detach(); }

    // Stops reacting to the window at once (deletion may come later).
    void detach() {
        if (window_) {
            window_->removeEventFilter(this);
            // Without this, the observer would still hear of the window's destruction while
            // waiting for its own deletion, and could remove an entry made for the window since.
            disconnect(window_, nullptr, this, nullptr);
        }
        window_ = nullptr;
    }

    Handler openHandler;
    Handler closeHandler;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object != window_) {
            return false;
        }
        if (event->type() == QEvent::WindowActivate) {
            if (openHandler) {
                openHandler(window_);
            }
        } else if (event->type() == QEvent::Close) {
            // Copied first because the handler may delete the window, which clears window_. The
            // copy still works as a key, and remove() does nothing if the entry is already gone.
            QWidget* window = window_;
            if (closeHandler) {
                closeHandler(window);
            }
            owner_.remove(window); // destroys this observer: touch nothing after it
        }
        // Events are only watched, so the window still receives them.
        return false;
    }

private:
    WindowObserver& owner_;
    QPointer<QWidget> window_;
};

WindowObserver& WindowObserver::shared() {
    // Never deleted, so the registry outlives any window destroyed during program exit.
    static auto* observer = new WindowObserver;
    return *observer;
}

void WindowObserver::observe(QWidget* window, Handler openHandler, Handler closeHandler) {
    if (auto found = observers_.find(window); found != observers_.end()) {
        found->second->openHandler = std::move(openHandler);
        found->second->closeHandler = std::move(closeHandler);
        return;
    }
    observers_.emplace(
        window, std::make_unique<Observer>(*this, window, std::move(openHandler), std::move(closeHandler)));
}

bool WindowObserver::isObserving(const QWidget* window) const {
    return observers_.count(window) != 0;
}

void WindowObserver::remove(const QWidget* window) {
    auto found = observers_.find(window);
    if (found == observers_.end()) {
        return;
    }
    // Deleted on the next turn: remove() may run inside the observer's own event filter.
    Observer* observer = found->second.release();
    observer->detach();
    observer->deleteLater();
    observers_.erase(found);
}

WindowAccessor::WindowAccessor(QWidget* parent, std::function<void(QWidget* window)> callback)
    : QWidget(parent), callback_(std::move(callback)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(0, 0);
    lower();
    // Waits a turn so that the view can be placed in its final window first. With this object as
    // context, the call is dropped if the accessor is destroyed before then.
    QTimer::singleShot(0, this, [this] {
        QWidget* host = window();
        // An accessor without a parent is its own window and has no host to report.
        if (host != this && host->windowHandle()) {
            callback_(host);
        }
    });
}

void onWindowOpenClose(QWidget* view, WindowObserver::Handler onOpen, WindowObserver::Handler onClose) {
    // The view owns the accessor as its Qt parent. Two views in one window share a single entry,
    // so the later registration replaces the handlers of the earlier one.
    new WindowAccessor(view, [onOpen = std::move(onOpen), onClose = std::move(onClose)](QWidget* window) {
        WindowObserver::shared().observe(window, onOpen, onClose);
    });
}

} // namespace qv
