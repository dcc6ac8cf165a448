#include "platform/ui/StatusItem.h"

#include <QMenu>
#include <QSystemTrayIcon>

namespace qv {

StatusItem::StatusItem(const QIcon& icon, const QString& toolTip, QObject* parent)
    : QObject(parent), tray_(new QSystemTrayIcon(icon, this)) {
    tray_->setToolTip(toolTip);
}

StatusItem::~StatusItem() = default;

bool StatusItem::isAvailable() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void StatusItem::setMenu(QMenu* menu) {
    tray_->setContextMenu(menu);
}

void StatusItem::setIcon(const QIcon& icon) {
    tray_->setIcon(icon);
}

void StatusItem::setToolTip(const QString& toolTip) {
    tray_->setToolTip(toolTip);
}

void StatusItem::setVisible(bool visible) {
    tray_->setVisible(visible);
}

bool StatusItem::isVisible() const {
    return tray_->isVisible();
}

} // namespace qv
