#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace qv {

/// One row of a menu, as the program describes it before it is shown. A row without an action and without
/// a submenu is shown disabled, whatever `enabled` says.
struct MenuItemModel {
    enum class Kind { item, separator };
    Kind kind = Kind::item;
    std::string title;
    /// What choosing the row does, named for the menu's owner; empty for none.
    std::string action;
    /// The key-equivalent text and its modifier flags (platform/desktop KeyEvent flags); empty for none.
    std::string keyEquivalent;
    std::uint64_t modifierMask = 0;
    /// The key combination as a person reads it, shown at the row's right; empty for none.
    std::string shortcutText;
    /// A symbol name of the icon provider; empty for no image.
    std::string image;
    bool on = false;
    bool enabled = true;
    /// A submenu and the tag under which its owner refills it each time it opens (empty: it is not refilled).
    std::vector<MenuItemModel> submenu;
    std::string submenuTag;

    static MenuItemModel separator() {
        MenuItemModel item;
        item.kind = Kind::separator;
        return item;
    }
    /// Whether the row can be chosen when shown.
    bool isEnabled() const { return enabled && (!action.empty() || !submenu.empty() || !submenuTag.empty()); }
    friend bool operator==(const MenuItemModel&, const MenuItemModel&) = default;
};

using MenuModel = std::vector<MenuItemModel>;

/// Fills `menu` (emptied first) with the rows of `model`; choosing a row with an action calls `onAction` with
/// it. A submenu with a tag calls `refill(tag)` each time it is about to open and shows what it returns.
void renderMenu(QMenu* menu, const MenuModel& model, std::function<void(const std::string& action)> onAction,
                std::function<MenuModel(const std::string& tag)> refill = {});

/// The program's item in the desktop's status area: an icon with a tooltip and a menu. Qt shows it as a
/// StatusNotifierItem where the desktop offers one, else as a system-tray icon; where neither exists the item
/// is kept but not shown (isAvailable() is false) and the app stays reachable through its windows. A shown
/// item goes into a tray host that starts later, or again into one that restarts. A click with either
/// button opens the menu, as the status items of other desktops do.
class StatusItem final : public QObject {
    Q_OBJECT

public:
    StatusItem(const QIcon& icon, const QString& toolTip, QObject* parent = nullptr);
    ~StatusItem() override;

    static bool isAvailable();

    void setMenu(QMenu* menu);
    /// Replaces the menu with a new one built from `model` (see renderMenu). `willOpen` runs each time the
    /// menu is about to open.
    void setMenuModel(const MenuModel& model, std::function<void(const std::string& action)> onAction,
                      std::function<MenuModel(const std::string& tag)> refill = {},
                      std::function<void()> willOpen = {});
    /// The menu last set (null before).
    QMenu* menu() const;
    /// Sets the on state of the rows of the current menu whose action is `action`.
    void setItemState(const std::string& action, bool on);

    void setIcon(const QIcon& icon);
    void setToolTip(const QString& toolTip);
    /// Whether the item is wanted in the status area; shown there once a tray host is there.
    void setVisible(bool visible);
    bool isVisible() const;
    /// The tray icon's place on the screen (empty while not shown).
    QRect geometry() const;

private slots:
    /// A tray host took the tray selection, or let go of it.
    void trayHostChanged();

private:
    QSystemTrayIcon* tray_;
    QPointer<QMenu> menu_;
    bool wanted_ = false;
};

/// The action names of the rows of `menu` that are shown enabled, depth first (for tests and diagnostics).
std::vector<std::string> enabledActions(const QMenu* menu);

} // namespace qv
