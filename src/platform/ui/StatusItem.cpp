#include "platform/ui/StatusItem.h"

#include "platform/ui/IconProvider.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace qv {
namespace {

constexpr const char* kActionProperty = "qvMenuAction";

QString toQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

void renderMenu(QMenu* menu, const MenuModel& model, std::function<void(const std::string& action)> onAction,
                std::function<MenuModel(const std::string& tag)> refill) {
    menu->clear();
    for (const MenuItemModel& row : model) {
        if (row.kind == MenuItemModel::Kind::separator) {
            menu->addSeparator();
            continue;
        }
        QString text = toQString(row.title);
        // Ampersands are literal in our titles ("Support / Help" has none today, but names may).
        text.replace('&', "&&");
        if (!row.shortcutText.empty()) {
            // Text after a tab is drawn in the shortcut column; a QKeySequence would also bind the key.
            text += '\t' + toQString(row.shortcutText);
        }
        QAction* action = nullptr;
        if (!row.submenu.empty() || !row.submenuTag.empty()) {
            auto* submenu = new QMenu(text, menu);
            renderMenu(submenu, row.submenu, onAction, refill);
            if (!row.submenuTag.empty() && refill) {
                QObject::connect(submenu, &QMenu::aboutToShow, submenu,
                                 [submenu, tag = row.submenuTag, onAction, refill] {
                                     renderMenu(submenu, refill(tag), onAction, refill);
                                 });
            }
            action = menu->addMenu(submenu);
        } else {
            action = menu->addAction(text);
        }
        if (!row.image.empty()) {
            action->setIcon(IconProvider::icon(row.image));
        }
        action->setEnabled(row.isEnabled());
        action->setProperty(kActionProperty, toQString(row.action));
        if (row.on) {
            action->setCheckable(true);
            action->setChecked(true);
        }
        if (!row.action.empty() && onAction) {
            QObject::connect(action, &QAction::triggered, menu,
                             [onAction, name = row.action] { onAction(name); });
        }
    }
}

std::vector<std::string> enabledActions(const QMenu* menu) {
    std::vector<std::string> result;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator() || !action->isEnabled()) {
            continue;
        }
        if (action->menu()) {
            auto inner = enabledActions(action->menu());
            result.insert(result.end(), inner.begin(), inner.end());
        } else {
            result.push_back(action->property(kActionProperty).toString().toStdString());
        }
    }
    return result;
}

StatusItem::StatusItem(const QIcon& icon, const QString& toolTip, QObject* parent)
    : QObject(parent), tray_(new QSystemTrayIcon(icon, this)) {
    tray_->setToolTip(toolTip);
    // The toolkit opens the menu on a right click only; a left click is what a person tries first.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger && menu_ && !menu_->isVisible()) {
            menu_->popup(QCursor::pos());
        }
    });
    // An item shown while no tray host runs is never handed to one that starts later: the toolkit looks for
    // a host only when the item is shown. The X11 platform says when a host takes the tray selection.
    // The interface's class is declared only in the platform plugins' private headers; it is a QObject first.
    if (auto* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface());
        native != nullptr && native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0) {
        connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(trayHostChanged()));
    }
}

void StatusItem::trayHostChanged() {
    // An icon already docked follows a new host by itself; one never docked has no place on the screen.
    if (wanted_ && tray_->geometry().isEmpty() && QSystemTrayIcon::isSystemTrayAvailable()) {
        // Shown anew: the toolkit looks for the host again and docks the icon there.
        tray_->setVisible(false);
        tray_->setVisible(true);
    }
}

StatusItem::~StatusItem() {
    delete menu_;
}

bool StatusItem::isAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItem::setMenu(QMenu* menu) {
    tray_->setContextMenu(menu);
}

void StatusItem::setMenuModel(const MenuModel& model, std::function<void(const std::string& action)> onAction,
                              std::function<MenuModel(const std::string& tag)> refill,
                              std::function<void()> willOpen) {
    // The tray keeps no ownership of its menu; the previous one goes once the new one is in place.
    QPointer<QMenu> previous = menu_;
    menu_ = new QMenu;
    renderMenu(menu_, model, std::move(onAction), std::move(refill));
    if (willOpen) {
        connect(menu_, &QMenu::aboutToShow, menu_, std::move(willOpen));
    }
    tray_->setContextMenu(menu_);
    if (previous) {
        previous->deleteLater();
    }
}

QMenu* StatusItem::menu() const {
    return menu_;
}

void StatusItem::setItemState(const std::string& action, bool on) {
    if (!menu_) {
        return;
    }
    const QString name = toQString(action);
    for (QAction* item : menu_->actions()) {
        if (item->property(kActionProperty).toString() == name) {
            item->setCheckable(true);
            item->setChecked(on);
        }
    }
}

void StatusItem::setIcon(const QIcon& icon) {
    tray_->setIcon(icon);
}

void StatusItem::setToolTip(const QString& toolTip) {
    tray_->setToolTip(toolTip);
}

void StatusItem::setVisible(bool visible) {
    wanted_ = visible;
    tray_->setVisible(visible);
}

bool StatusItem::isVisible() const {
    return tray_->isVisible();
}

QRect StatusItem::geometry() const {
    return tray_->geometry();
}

} // namespace qv
