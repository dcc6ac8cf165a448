#pragma once

#include <QIcon>
#include <QObject>
#include <QString>

class QMenu;
class QSystemTrayIcon;

namespace qv {

/// The program's item in the desktop's status area: an icon with a tooltip and a menu. Qt shows it as a
/// StatusNotifierItem where the desktop offers one, else as a system-tray icon; where neither exists the item
/// is kept but not shown (isAvailable() is false) and the app stays reachable through its windows.
class StatusItem final : public QObject {
public:
    StatusItem(const QIcon& icon, const QString& toolTip, QObject* parent = nullptr);
    ~StatusItem() override;

    static bool isAvailable();

    void setMenu(QMenu* menu);
    void setIcon(const QIcon& icon);
    void setToolTip(const QString& toolTip);
    void setVisible(bool visible);
    bool isVisible() const;

private:
    QSystemTrayIcon* tray_;
};

} // namespace qv
