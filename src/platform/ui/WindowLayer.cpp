#include "platform/ui/WindowLayer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace qv {
namespace {

constexpr const char* kLevelProperty = "qvWindowLevel";
constexpr const char* kOrderProperty = "qvOrderFront";
constexpr const char* kAllWorkspacesProperty = "qvOnAllWorkspaces";
// The X window that had the keyboard focus when a panel asked for the keys.
constexpr const char* kPreviousFocusProperty = "qvPreviousFocus";
constexpr std::uint32_t kAllDesktops = 0xFFFFFFFF;

xcb_connection_t* xcbConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atom(xcb_connection_t* xcb, const char* name) {
    auto* reply = xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

// Changes window flags without losing the window. A window that has its platform window keeps it when only
// hints change (stay-on-top, input transparency), shown or hidden: the window system is told in place. A new
// one made while the window is hidden came back unpainted when the window, made translucent after it was
// first made, was also resized meanwhile. Changing the window's type or its management needs a new platform
// window, which Qt hides; the window is shown again.
void changeFlags(QWidget* window, Qt::WindowFlags set, Qt::WindowFlags clear) {
    const Qt::WindowFlags flags = (window->windowFlags() | set) & ~clear;
    const Qt::WindowFlags changed = flags ^ window->windowFlags();
    if (!changed) {
        return;
    }
    const Qt::WindowFlags needsNewWindow = Qt::WindowType_Mask | Qt::BypassWindowManagerHint;
    if (window->windowHandle() && window->windowHandle()->handle() && !(changed & needsNewWindow)) {
        window->overrideWindowFlags(flags);
        window->windowHandle()->setFlags(flags);
        return;
    }
    const bool wasVisible = window->isVisible();
    setWindowTypeFlags(window, flags);
    if (wasVisible) {
        window->show();
    }
}

} // namespace

void setWindowTypeFlags(QWidget* window, Qt::WindowFlags flags) {
    if (flags == window->windowFlags()) {
        return;
    }
    QWindow* handle = window->windowHandle();
    if (handle != nullptr && handle->handle() != nullptr) {
        // Qt keeps the platform window across the change, hidden then shown again. A reparenting window manager
        // that handles the hide after the new map request takes the frame down with that request: the window
        // stays unmapped while the program counts it shown, or comes back where it stood before. A window it
        // has never seen is framed afresh, where it was put.
        window->hide();
        handle->destroy();
    }
    window->setWindowFlags(flags);
}

namespace {

// Writes _NET_WM_DESKTOP (before mapping the window manager reads it; after, it wants a client message).
void applyWorkspaces(QWidget* window) {
    auto* xcb = xcbConnection();
    if (!xcb || !window->property(kAllWorkspacesProperty).isValid()) {
        return;
    }
    const bool onAll = window->property(kAllWorkspacesProperty).toBool();
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t desktop = atom(xcb, "_NET_WM_DESKTOP");
    if (onAll) {
        xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
    }
    if (window->isVisible()) {
        const xcb_setup_t* setup = xcb_get_setup(xcb);
        const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = desktop;
        message.data.data32[0] = onAll ? kAllDesktops : 0;
        message.data.data32[1] = 1; // from an application
        xcb_send_event(xcb, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
    }
    xcb_flush(xcb);
}

xcb_window_t currentFocus(xcb_connection_t* xcb) {
    auto* reply = xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr);
    const xcb_window_t focus = reply ? reply->focus : xcb_window_t(XCB_NONE);
    std::free(reply);
    return focus;
}

// A panel that took the keys gives them back when it hides, to the window that had them, unless the user has
// moved the focus elsewhere meanwhile (the focus is then on neither the panel nor the root it falls to).
void returnFocus(QWidget* window) {
    const QVariant previous = window->property(kPreviousFocusProperty);
    window->setProperty(kPreviousFocusProperty, QVariant());
    auto* xcb = xcbConnection();
    if (!previous.isValid() || !xcb || !window->windowHandle()) {
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    const xcb_window_t focus = currentFocus(xcb);
    const auto own = static_cast<xcb_window_t>(window->windowHandle()->winId());
    if (focus != own && focus != root && focus != XCB_NONE && focus != XCB_INPUT_FOCUS_POINTER_ROOT) {
        return;
    }
    const auto target = static_cast<xcb_window_t>(previous.toULongLong());
    // The window may be gone by now: the server then refuses, and the focus stays where it fell.
    xcb_generic_error_t* error = xcb_request_check(
        xcb, xcb_set_input_focus_checked(xcb, XCB_INPUT_FOCUS_POINTER_ROOT, target, XCB_CURRENT_TIME));
    std::free(error);
}

// Keeps the window-system side of the settings above in step with the window's life.
class WindowHelper final : public QObject {
public:
    explicit WindowHelper(QWidget* window) : QObject(window) { window->installEventFilter(this); }
    bool movable = false;

    static WindowHelper* of(QWidget* window) {
        for (QObject* child : window->children()) {
            if (auto* helper = dynamic_cast<WindowHelper*>(child)) {
                return helper;
            }
        }
        return new WindowHelper(window);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* window = static_cast<QWidget*>(object);
        if (event->type() == QEvent::Show) {
            applyWorkspaces(window);
        } else if (event->type() == QEvent::Hide) {
            returnFocus(window);
        } else if (movable && event->type() == QEvent::MouseButtonPress) {
            auto* press = static_cast<QMouseEvent*>(event);
            if (press->button() == Qt::LeftButton && window->windowHandle()) {
                window->windowHandle()->startSystemMove();
                return true;
            }
        }
        return false;
    }
};

} // namespace

void setWindowLevel(QWidget* window, int level) {
    window->setProperty(kLevelProperty, level);
    Qt::WindowFlags set;
    Qt::WindowFlags clear = Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint;
    if (level >= WindowLevel::screenSaver) {
        set = Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint | Qt::FramelessWindowHint;
    } else if (level >= WindowLevel::floating) {
        set = Qt::WindowStaysOnTopHint;
    }
    changeFlags(window, set, clear & ~set);
    if (window->isVisible()) {
        restackOwnWindows();
    }
}

int windowLevel(const QWidget* window) {
    const QVariant level = window->property(kLevelProperty);
    return level.isValid() ? level.toInt() : WindowLevel::normal;
}

void setClickThrough(QWidget* window, bool clickThrough) {
    if (clickThrough) {
        changeFlags(window, Qt::WindowTransparentForInput, {});
    } else {
        changeFlags(window, {}, Qt::WindowTransparentForInput);
    }
}

bool isClickThrough(const QWidget* window) {
    return window->windowFlags().testFlag(Qt::WindowTransparentForInput);
}

void setOnAllWorkspaces(QWidget* window, bool onAll) {
    window->setProperty(kAllWorkspacesProperty, onAll);
    WindowHelper::of(window);
    if (window->windowHandle()) {
        applyWorkspaces(window);
    }
}

void makeNonActivatingPanel(QWidget* window) {
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    changeFlags(window, Qt::Tool | Qt::WindowDoesNotAcceptFocus, {});
}

namespace {

// Set the focus directly rather than through the window manager's activation, which raises the window
// (breaking the level order) and may refuse a request that comes with no user action.
void focusDirectly(xcb_connection_t* xcb, QWindow* window) {
    const auto id = static_cast<xcb_window_t>(window->winId());
    // Qt asks for no key events on a click-through window: a panel that passes the pointer through but asked
    // for the keys listens for them itself.
    constexpr std::uint32_t keys = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
    auto* attributes = xcb_get_window_attributes_reply(xcb, xcb_get_window_attributes(xcb, id), nullptr);
    if (attributes && (attributes->your_event_mask & keys) != keys) {
        const std::uint32_t mask = attributes->your_event_mask | keys;
        xcb_change_window_attributes(xcb, id, XCB_CW_EVENT_MASK, &mask);
    }
    std::free(attributes);
    xcb_set_input_focus(xcb, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
    xcb_flush(xcb);
}

// Focuses a window at its first exposure after the request, then goes.
class FocusOnExpose final : public QObject {
public:
    static void install(QWindow* window) {
        for (QObject* child : window->children()) {
            if (dynamic_cast<FocusOnExpose*>(child)) {
                return;
            }
        }
        window->installEventFilter(new FocusOnExpose(window));
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* window = static_cast<QWindow*>(object);
        if (event->type() == QEvent::Expose && window->isExposed()) {
            if (auto* xcb = xcbConnection()) {
                focusDirectly(xcb, window);
            }
            deleteLater();
        }
        return false;
    }

private:
    explicit FocusOnExpose(QWindow* window) : QObject(window) {}
};

// Order-front calls are numbered so that, within one level, the latest stays on top when restacking.
qulonglong nextOrderFront() {
    static qulonglong counter = 0;
    return ++counter;
}

} // namespace

void orderFront(QWidget* window) {
    window->setProperty(kOrderProperty, nextOrderFront());
    if (!window->isVisible()) {
        // Shown without activation: ordering a panel front never takes the focus from the user's program.
        const bool wasSet = window->testAttribute(Qt::WA_ShowWithoutActivating);
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->show();
        window->setAttribute(Qt::WA_ShowWithoutActivating, wasSet);
    }
    window->raise();
    restackOwnWindows();
}

void restackOwnWindows() {
    // A sheet (a dialog on a window, as an alert on the widget window) stands with its parent: right above
    // it, however the parent is ordered later. Other windows, popup menus among them, keep their own level.
    const auto anchorOf = [](QWidget* window) {
        while ((window->windowType() == Qt::Dialog || window->windowType() == Qt::Sheet) &&
               window->parentWidget()) {
            window = window->parentWidget()->window();
        }
        return window;
    };
    const auto order = [](const QWidget* window) {
        return window->property(kOrderProperty).toULongLong();
    };
    const std::vector<QWidget*> all = applicationWindows();
    const auto position = [&all](const QWidget* window) {
        return std::find(all.begin(), all.end(), window) - all.begin();
    };
    // Level, then order-front, of the anchor; then the anchor before its sheets, and the latest on top.
    using Key = std::tuple<int, qulonglong, std::ptrdiff_t, bool, qulonglong, std::ptrdiff_t>;
    std::vector<std::pair<Key, QWidget*>> leveled;
    for (QWidget* window : all) {
        QWidget* anchor = anchorOf(window);
        if (window->isVisible() && windowLevel(anchor) >= WindowLevel::floating) {
            leveled.emplace_back(Key{windowLevel(anchor), order(anchor), position(anchor), window != anchor,
                                     order(window), position(window)},
                                 window);
        }
    }
    std::sort(leveled.begin(), leveled.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Raising each in ascending order leaves them in that order on top: the window manager handles the
    // managed ones in request order, and the unmanaged (screen-saver level) ones are raised by the server at
    // once, above every managed window.
    for (const auto& [key, window] : leveled) {
        window->raise();
    }
    if (auto* xcb = xcbConnection()) {
        xcb_flush(xcb);
    }
}

void makeKeyWindow(QWidget* window) {
    // A panel shown without taking the focus says so to the window manager (WM_HINTS input false); asking
    // for the keys lifts that first, in place, so the window system lets the focus stay on it.
    changeFlags(window, {}, Qt::WindowDoesNotAcceptFocus);
    auto* xcb = xcbConnection();
    if (!xcb || !window->windowHandle()) {
        window->activateWindow();
        return;
    }
    WindowHelper::of(window);
    const xcb_window_t previous = currentFocus(xcb);
    if (previous != static_cast<xcb_window_t>(window->windowHandle()->winId()) &&
        !window->property(kPreviousFocusProperty).isValid()) {
        window->setProperty(kPreviousFocusProperty, qulonglong(previous));
    }
    if (!window->windowHandle()->isExposed()) {
        // The server gives the focus only to a mapped window: take it once the window shows.
        FocusOnExpose::install(window->windowHandle());
        return;
    }
    focusDirectly(xcb, window->windowHandle());
}

bool hasCompositingManager() {
    auto* xcb = xcbConnection();
    if (!xcb) {
        return true; // Qt's offscreen platform composes every window itself
    }
    const xcb_atom_t selection = atom(xcb, "_NET_WM_CM_S0");
    auto* reply = xcb_get_selection_owner_reply(xcb, xcb_get_selection_owner(xcb, selection), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

void makeKeyAndOrderFront(QWidget* window) {
    orderFront(window);
    makeKeyWindow(window);
}

void setMovableByBackground(QWidget* window, bool movable) {
    WindowHelper::of(window)->movable = movable;
}

bool isMovableByBackground(const QWidget* window) {
    for (QObject* child : window->children()) {
        if (auto* helper = dynamic_cast<WindowHelper*>(child)) {
            return helper->movable;
        }
    }
    return false;
}

std::uint64_t ownWindowId(QWidget* window) {
    return static_cast<std::uint64_t>(window->winId());
}

std::vector<QWidget*> applicationWindows() {
    std::map<const QWindow*, QWidget*> widgets;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (const QWindow* handle = widget->windowHandle()) {
            widgets.emplace(handle, widget);
        }
    }
    // Qt keeps its window list newest first.
    const QWindowList windows = QGuiApplication::allWindows();
    std::vector<QWidget*> result;
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        if (auto found = widgets.find(*it); found != widgets.end()) {
            result.push_back(found->second);
        }
    }
    return result;
}

namespace {

// The display ids of the RandR outputs and monitors by name, read once per call (screens come and go). Qt
// names a screen after its RandR 1.5 monitor, which is known by its first output, or by its own name when it
// has none (one set by xrandr --setmonitor): the ids the screen capture gives the same monitors, so that a
// screen and the display recorded from it are one.
std::map<QString, std::uint32_t> randrDisplayIds() {
    std::map<QString, std::uint32_t> outputs;
    auto* xcb = xcbConnection();
    if (!xcb) {
        return outputs;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        xcb, xcb_randr_get_screen_resources_current(xcb, root), nullptr);
    if (!resources) {
        return outputs;
    }
    const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources);
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources);
    for (int i = 0; i < count; ++i) {
        auto* info = xcb_randr_get_output_info_reply(
            xcb, xcb_randr_get_output_info(xcb, ids[i], resources->config_timestamp), nullptr);
        if (info) {
            const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info));
            outputs.emplace(QString::fromUtf8(name, xcb_randr_get_output_info_name_length(info)), ids[i]);
            std::free(info);
        }
    }
    std::free(resources);
    auto* monitors = xcb_randr_get_monitors_reply(xcb, xcb_randr_get_monitors(xcb, root, 1), nullptr);
    if (!monitors) {
        return outputs; // a server before RandR 1.5: screens are outputs
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors); it.rem != 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* monitor = it.data;
        auto* name = xcb_get_atom_name_reply(xcb, xcb_get_atom_name(xcb, monitor->name), nullptr);
        if (!name) {
            continue;
        }
        const QString text =
            QString::fromUtf8(xcb_get_atom_name_name(name), xcb_get_atom_name_name_length(name));
        std::free(name);
        outputs[text] = monitor->nOutput > 0 ? xcb_randr_monitor_info_outputs(monitor)[0] : monitor->name;
    }
    std::free(monitors);
    return outputs;
}

} // namespace

std::vector<ScreenInfo> screens() {
    const auto outputs = randrDisplayIds();
    std::vector<ScreenInfo> result;
    const auto all = QGuiApplication::screens();
    for (qsizetype i = 0; i < all.size(); ++i) {
        QScreen* screen = all[i];
        ScreenInfo info;
        info.name = screen->name();
        info.frame = screen->geometry();
        info.screen = screen;
        auto output = outputs.find(screen->name());
        info.displayId = output != outputs.end() ? output->second : static_cast<std::uint32_t>(i + 1);
        result.push_back(info);
    }
    return result;
}

std::optional<ScreenInfo> screenWithDisplayId(std::uint32_t displayId) {
    for (const auto& info : screens()) {
        if (info.displayId == displayId) {
            return info;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> displayIdOf(const QScreen* screen) {
    for (const auto& info : screens()) {
        if (info.screen == screen) {
            return info.displayId;
        }
    }
    return std::nullopt;
}

} // namespace qv
