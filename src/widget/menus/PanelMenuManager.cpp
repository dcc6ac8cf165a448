#include "widget/menus/PanelMenuManager.h"

#include <atomic>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

#include "platform/async/MainExecutor.h"
#include "platform/desktop/PointerProbe.h"
#include "platform/desktop/RawInputListener.h"
#include "platform/ui/ApplicationDisplay.h"
#include "platform/ui/WindowLayer.h"

namespace qv {

std::optional<std::int64_t> menuRowIndex(const Notification& notification) {
    const auto& info = notification.userInfo;
    if (!info.is_object() || !info.contains("index") || !info["index"].is_number_integer()) {
        return std::nullopt;
    }
    return info["index"].get<std::int64_t>();
}

// ---- the panel ----

MenuPanel::MenuPanel() {
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setWindowLevel(this, kLevel);
}

void MenuPanel::showEvent(QShowEvent* event) {
    Panel::showEvent(event);
    // The panel keeps the focus itself until a key or the pointer moves it to a row: left to itself, the
    // window's activation would focus (and so select) the first row.
    if (!focusWidget()) {
        setFocus(Qt::OtherFocusReason);
    }
}

int MenuPanel::level() const {
    return kLevel;
}

void MenuPanel::setLevel(int) {}

void MenuPanel::orderFront() {
    setWindowLevel(this, kLevel);
    qv::orderFront(this);
}

void MenuPanel::makeKeyAndOrderFront() {
    setWindowLevel(this, kLevel);
    qv::makeKeyAndOrderFront(this);
}

void MenuPanel::orderFrontRegardless() {
    orderFront();
}

// ---- the manager ----

PanelMenuManager& PanelMenuManager::shared() {
    static PanelMenuManager* manager = [] {
        auto* made = new PanelMenuManager; // lives for the process, like the menus that use it
        made->setInProcessMonitors(applicationEventMonitors());
        made->setOtherProgramClickMonitor(otherProgramClicksOnX());
        return made;
    }();
    return *manager;
}

PanelMenuManager::PanelMenuManager() = default;

PanelMenuManager::~PanelMenuManager() {
    dismiss();
}

NotificationCenter& PanelMenuManager::center() const {
    return center_ ? *center_ : NotificationCenter::defaultCenter();
}

Clock& PanelMenuManager::animationClock() const {
    return clock_ ? *clock_ : Clock::current();
}

Executor& PanelMenuManager::animationExecutor() const {
    return mainExecutor_ ? *mainExecutor_ : MainExecutor::get();
}

void PanelMenuManager::dismiss() {
    // Taken out first: closing the panel may run code that reaches the manager again.
    std::unique_ptr<MenuPanel> panel = std::move(currentMenuPanel_);
    if (panel) {
        panel->close();
    }
    currentMenuID_.reset();
    selectedIndex_ = 0;
    menuItemCount_ = 0;
    menuItemActions_.clear();
    localEventMonitor_.reset();
    globalEventMonitor_.reset();
    keyboardMonitor_.reset();
    if (panel) {
        // The panel may be the sender of the event being handled (a row's click): let it go afterwards.
        panel.release()->deleteLater();
    }
}

void PanelMenuManager::registerItem(std::int64_t index, std::function<void()> action) {
    menuItemActions_[index] = std::move(action);
    menuItemCount_ = std::max(menuItemCount_, index + 1);
}

void PanelMenuManager::unregisterItem(std::int64_t index) {
    menuItemActions_.erase(index);
}

void PanelMenuManager::selectItem(std::int64_t index) {
    selectedIndex_ = index;
    center().post(MenuNotification::selectionChanged, {{"index", index}});
}

void PanelMenuManager::resetItems() {
    selectedIndex_ = 0;
    menuItemCount_ = 0;
    menuItemActions_.clear();
}

void PanelMenuManager::moveSelection(int step) {
    const std::int64_t n = menuItemCount_;
    if (n < 1) {
        return;
    }
    if (selectedIndex_ < 0) {
        // No row selected yet: the first row comes next and the last one before it.
        selectedIndex_ = step > 0 ? 0 : n - 1;
    } else {
        selectedIndex_ = ((selectedIndex_ + step) % n + n) % n;
    }
    center().post(MenuNotification::selectionChanged, {{"index", selectedIndex_}});
}

bool PanelMenuManager::handleMenuKey(int keyCode, std::uint64_t modifiers) {
    switch (keyCode) {
    case MenuKey::returnKey:
        if (auto found = menuItemActions_.find(selectedIndex_); found != menuItemActions_.end()) {
            auto action = found->second; // a copy: the action may change the rows
            action();
        }
        return true;
    case MenuKey::tab:
        moveSelection((modifiers & MenuKey::shiftFlag) ? -1 : 1);
        return true;
    case MenuKey::escape:
        dismiss();
        return true;
    case MenuKey::downArrow:
        moveSelection(1);
        return true;
    case MenuKey::upArrow:
        moveSelection(-1);
        return true;
    default:
        return false;
    }
}

void PanelMenuManager::open(std::unique_ptr<MenuPanel> panel, std::function<void(QPoint)> onOutsideClick) {
    currentMenuPanel_ = std::move(panel);
    if (inProcess_.mouse) {
        localEventMonitor_ = inProcess_.mouse(std::move(onOutsideClick));
    }
    if (otherPrograms_) {
        globalEventMonitor_ = otherPrograms_([this] { dismiss(); });
    }
    selectedIndex_ = -1;
    menuItemCount_ = 0;
    menuItemActions_.clear();
    if (inProcess_.keys) {
        keyboardMonitor_ = inProcess_.keys(
            [this](int keyCode, std::uint64_t modifiers) { return handleMenuKey(keyCode, modifiers); });
    }
}

// ---- the program's monitors ----

namespace {

// The virtual key code of a Qt key the menus act on, or -1.
int menuKeyCode(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return MenuKey::returnKey;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return MenuKey::tab;
    case Qt::Key_Escape:
        return MenuKey::escape;
    case Qt::Key_Down:
        return MenuKey::downArrow;
    case Qt::Key_Up:
        return MenuKey::upArrow;
    default:
        return -1;
    }
}

class EventFilter final : public QObject {
public:
    std::function<void(QPoint)> onMouseDown;
    std::function<bool(int, std::uint64_t)> onKey;

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (!object->isWidgetType()) {
            return false;
        }
        // Each event is looked at once: a press at its window (not again for each widget it climbs through),
        // a key at its first widget, the focused one, which would otherwise take the menu's keys for itself
        // (a menu key is consumed there, so it climbs no further).
        const bool window = static_cast<QWidget*>(object)->isWindow();
        if (onMouseDown && event->type() == QEvent::MouseButtonPress && window) {
            auto* press = static_cast<QMouseEvent*>(event);
            if (press->button() == Qt::LeftButton || press->button() == Qt::RightButton) {
                auto handler = onMouseDown;
                handler(press->globalPosition().toPoint());
            }
            return false;
        }
        if (onKey && event->type() == QEvent::KeyPress && (window || object == QApplication::focusWidget())) {
            // A modal question over the open menu (the quit question its own Quit row raises) has the keys
            // until it is answered: Return picks its default button, not the menu's selected row again.
            if (QApplication::activeModalWidget() != nullptr) {
                return false;
            }
            auto* key = static_cast<QKeyEvent*>(event);
            const int code = menuKeyCode(*key);
            if (code < 0) {
                return false;
            }
            const bool shift = key->key() == Qt::Key_Backtab || key->modifiers().testFlag(Qt::ShiftModifier);
            auto handler = onKey;
            return handler(code, shift ? MenuKey::shiftFlag : 0);
        }
        return false;
    }
};

std::shared_ptr<void> installFilter(std::function<void(QPoint)> onMouseDown,
                                    std::function<bool(int, std::uint64_t)> onKey) {
    if (!qApp) {
        return nullptr;
    }
    auto* filter = new EventFilter;
    filter->onMouseDown = std::move(onMouseDown);
    filter->onKey = std::move(onKey);
    qApp->installEventFilter(filter);
    // Removed at once, freed later: the handler that removes it may be running inside it.
    return std::shared_ptr<void>(filter, [](void* p) {
        auto* held = static_cast<EventFilter*>(p);
        held->onMouseDown = nullptr;
        held->onKey = nullptr;
        if (qApp) {
            qApp->removeEventFilter(held);
            held->deleteLater();
        } else {
            delete held;
        }
    });
}

// Whether the deepest window under the pointer belongs to one of this program's windows: it is one of them or
// lies inside one (the window manager's frame lies around, not inside).
bool pointerIsOverOwnWindow(PointerProbe& pointer) {
    std::vector<std::uint32_t> own;
    for (QWidget* widget : applicationWindows()) {
        if (widget->isVisible()) {
            own.push_back(static_cast<std::uint32_t>(widget->winId()));
        }
    }
    return pointer.pointerIsWithin(own);
}

// Carries the raw events of the listener's thread to the main thread while the monitor lives.
struct ClickRelay {
    std::function<void()> onClick;
    std::atomic<bool> active{true};
};

} // namespace

InProcessMonitors applicationEventMonitors() {
    InProcessMonitors monitors;
    monitors.mouse = [](std::function<void(QPoint)> onMouseDown) {
        return installFilter(std::move(onMouseDown), {});
    };
    monitors.keys = [](std::function<bool(int, std::uint64_t)> onKey) {
        return installFilter({}, std::move(onKey));
    };
    return monitors;
}

OtherProgramClickMonitor otherProgramClicksOnX() {
    return [](std::function<void()> onClick) -> std::shared_ptr<void> {
        if (!applicationPointerProbe()) {
            return nullptr;
        }
        auto relay = std::make_shared<ClickRelay>();
        relay->onClick = std::move(onClick);
        Executor& main = MainExecutor::get();
        std::unique_ptr<RawInputListener> listener;
        try {
            listener = RawInputListener::open("", RawInputListener::kButtons,
                                              [relay, &main](const RawInputEvent& event) {
                                                  // Left (1) and right (3) presses only; what they reached is
                                                  // judged on the main thread, where the program's windows
                                                  // are known.
                                                  if (event.kind != RawInputEvent::Kind::buttonPress ||
                                                      (event.detail != 1 && event.detail != 3)) {
                                                      return;
                                                  }
                                                  main.post([relay] {
                                                      if (!relay->active.load(std::memory_order_acquire)) {
                                                          return;
                                                      }
                                                      auto pointer = applicationPointerProbe();
                                                      if (pointer && !pointerIsOverOwnWindow(*pointer)) {
                                                          auto handler = relay->onClick;
                                                          handler();
                                                      }
                                                  });
                                              });
        } catch (const std::exception&) {
            return nullptr; // no XInput 2: clicks elsewhere are not seen
        }
        auto* held = listener.release();
        return std::shared_ptr<void>(held, [relay](void* p) {
            relay->active.store(false, std::memory_order_release);
            delete static_cast<RawInputListener*>(p);
        });
    };
}

} // namespace qv
