#pragma once

// The widget's popup menus are panels of their own, not the window system's menus: at most one is open in the
// process, and the manager owns it with the monitors that close it, the keyboard selection of its rows and
// the actions the rows registered.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/ui/Panel.h"

#include <QPoint>

namespace qv {

/// Notifications of the menus, on the default centre.
namespace MenuNotification {
/// The keyboard-selected row changed; the user info's "index" is the new row index (see menuRowIndex).
inline constexpr char selectionChanged[] = "MenuSelectionChanged";
/// Every row on screen registers its action again; no object.
inline constexpr char forceReregistration[] = "ForceMenuReregistration";
} // namespace MenuNotification

/// The row index a selection-changed notification carries, or nothing when it carries none.
std::optional<std::int64_t> menuRowIndex(const Notification& notification);

/// Virtual key codes the menus act on.
namespace MenuKey {
inline constexpr int returnKey = 36;
inline constexpr int tab = 48;
inline constexpr int escape = 53;
inline constexpr int downArrow = 125;
inline constexpr int upArrow = 126;
inline constexpr std::uint64_t shiftFlag = 0x20000;
} // namespace MenuKey

/// The panel of a popup menu: borderless, shown without taking the focus from the user's program, always at
/// window level 1001 (above the selection overlays), whatever a caller asks.
class MenuPanel final : public Panel {
public:
    MenuPanel();

    static constexpr int kLevel = 1001;
    /// Always kLevel.
    int level() const;
    /// Ignored: the level is fixed.
    void setLevel(int level);
    /// Each first puts the panel back at kLevel.
    void orderFront();
    void makeKeyAndOrderFront();
    void orderFrontRegardless();

protected:
    void showEvent(QShowEvent* event) override;
};

/// Watches mouse-downs delivered to other programs while a menu is open; the handle stops it.
using OtherProgramClickMonitor = std::function<std::shared_ptr<void>(std::function<void()> onClick)>;
/// Watches this program's own mouse-downs (left and right) and key-downs while a menu is open. The mouse
/// handler sees every press (with its global position) and lets it through; the key handler returns true to
/// consume the key.
struct InProcessMonitors {
    std::function<std::shared_ptr<void>(std::function<void(QPoint global)> onMouseDown)> mouse;
    std::function<std::shared_ptr<void>(std::function<bool(int keyCode, std::uint64_t modifiers)> onKey)>
        keys;
};

/// The one open popup menu of the process, with its monitors and keyboard selection. Main thread only.
class PanelMenuManager {
public:
    static PanelMenuManager& shared();

    PanelMenuManager();
    ~PanelMenuManager();
    PanelMenuManager(const PanelMenuManager&) = delete;
    PanelMenuManager& operator=(const PanelMenuManager&) = delete;

    /// Closes the open panel (if any), forgets it and its menu, resets the selection and the rows, and
    /// removes the monitors. Harmless with nothing open.
    void dismiss();
    void registerItem(std::int64_t index, std::function<void()> action);
    /// Leaves the row count as it is.
    void unregisterItem(std::int64_t index);
    /// Selects `index` and announces it.
    void selectItem(std::int64_t index);
    /// Selection 0, no rows; the panel and monitors stay.
    void resetItems();
    /// What a key does while a menu is open (Return, Tab, Shift-Tab, Escape, the arrows); true when the key
    /// is consumed, false to pass it on.
    bool handleMenuKey(int keyCode, std::uint64_t modifiers);

    /// Takes `panel` as the open panel and installs the three monitors: `onOutsideClick` for mouse-downs in
    /// this program, a dismiss for mouse-downs in other programs, and the key handler. Selection -1 (none),
    /// no rows.
    void open(std::unique_ptr<MenuPanel> panel, std::function<void(QPoint global)> onOutsideClick);

    // The state, for the menus and their rows.
    MenuPanel* currentMenuPanel() const { return currentMenuPanel_.get(); }
    const std::optional<std::string>& currentMenuID() const { return currentMenuID_; }
    void setCurrentMenuID(std::optional<std::string> id) { currentMenuID_ = std::move(id); }
    std::int64_t selectedIndex() const { return selectedIndex_; }
    std::int64_t menuItemCount() const { return menuItemCount_; }
    bool hasAction(std::int64_t index) const { return menuItemActions_.count(index) != 0; }
    /// Whether the monitors are installed.
    bool hasMonitors() const { return localEventMonitor_ || globalEventMonitor_ || keyboardMonitor_; }

    // Seams: the program's are the application's event filter and the X session's raw input.
    void setNotificationCenter(NotificationCenter* center) { center_ = center; }
    /// Where the menu notifications go (the default centre unless another was set).
    NotificationCenter& notificationCenter() const { return center(); }
    void setInProcessMonitors(InProcessMonitors monitors) { inProcess_ = std::move(monitors); }
    void setOtherProgramClickMonitor(OtherProgramClickMonitor monitor) {
        otherPrograms_ = std::move(monitor);
    }
    /// The clock and main executor the rows' animations run on (null: Clock::current(), the main executor).
    void setAnimationTime(Clock* clock, Executor* mainExecutor) {
        clock_ = clock;
        mainExecutor_ = mainExecutor;
    }
    Clock& animationClock() const;
    Executor& animationExecutor() const;

private:
    void moveSelection(int step);
    NotificationCenter& center() const;

    std::unique_ptr<MenuPanel> currentMenuPanel_;
    std::shared_ptr<void> localEventMonitor_;
    std::shared_ptr<void> globalEventMonitor_;
    std::optional<std::string> currentMenuID_;
    std::int64_t selectedIndex_ = 0;
    std::int64_t menuItemCount_ = 0;
    std::map<std::int64_t, std::function<void()>> menuItemActions_;
    std::shared_ptr<void> keyboardMonitor_;

    NotificationCenter* center_ = nullptr;
    Clock* clock_ = nullptr;
    Executor* mainExecutor_ = nullptr;
    InProcessMonitors inProcess_;
    OtherProgramClickMonitor otherPrograms_;
};

/// The program's in-process monitors: an application event filter. Keys pass it untouched while a modal
/// question is up, so the question, not the menu under it, answers them.
InProcessMonitors applicationEventMonitors();
/// Mouse-downs (left, right) that reach another program's window on the X session of the application, or a
/// monitor that sees nothing when there is none (Qt's offscreen platform).
OtherProgramClickMonitor otherProgramClicksOnX();

} // namespace qv
