#pragma once

#include "platform/base/Date.h"
#include "platform/base/ObserverToken.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLabel;
class QMenu;
class QAction;
class QPushButton;

namespace qv {

class UpdateManager;

/// The main window's content while a critical update is pending: the version and one way forward, download
/// and install. It has no close control; the window swaps it out when the manager stops showing the update.
class CriticalUpdateBlockingView final : public QWidget {
public:
    explicit CriticalUpdateBlockingView(std::shared_ptr<UpdateManager> updateManager,
                                        QWidget* parent = nullptr);

    /// The message for `version` (none completes "Quorvia v" to "Quorvia version").
    static QString messageText(const std::optional<std::string>& version);
    QPushButton* button() const { return button_; }
    QLabel* message() const { return message_; }

private:
    void refresh();

    std::shared_ptr<UpdateManager> updateManager_;
    QLabel* message_ = nullptr;
    QPushButton* button_ = nullptr;
    std::vector<ObserverToken> tokens_;
};

/// The two update items of the program's menu: a button that checks for, fetches or installs an update, and
/// the time of the last check.
class CheckForUpdatesView final : public QObject {
public:
    /// Adds the items to `menu`. `updateManager` is read again on every press and refresh (null: no updater).
    CheckForUpdatesView(QMenu* menu, std::function<std::shared_ptr<UpdateManager>()> updateManager,
                        std::function<std::string(Date)> dateFormatter);

    QAction* button() const { return button_; }
    QAction* dateLine() const { return dateLine_; }

private:
    void refresh();
    void press();

    std::function<std::shared_ptr<UpdateManager>()> updateManager_;
    std::function<std::string(Date)> dateFormatter_;
    QAction* button_ = nullptr;
    QAction* dateLine_ = nullptr;
    std::vector<ObserverToken> tokens_;
};

} // namespace qv
