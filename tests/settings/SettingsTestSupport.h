#pragma once

// The settings pages over a preferences file in a temporary folder, the program's own alerts scripted,
// URLs recorded instead of opened, and notification permission answered by the test.

#include "platform/async/ManualExecutor.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "platform/ui/AlertPresenter.h"
#include "settings/SettingsEnvironment.h"
#include "support/TempDir.h"
#include "support/ui/QtTestApp.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>

namespace qv::settings_test {

struct SettingsWorld {
    /// The pages' main executor, run by the test. Whatever is still queued when the test ends runs when the
    /// world goes, after the pages: a request left in Qt's queue would never run, and its task would still be
    /// pending when the program ends.
    ManualExecutor main;
    TempDir dir{"qv-settings"};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::atPath(dir / "defaults.json");
    ShortcutRegistry registry{defaults};
    NotificationCenter center;
    ScriptedAlertPresenter alerts;
    std::vector<std::string> opened;
    bool notificationsAllowed = false;
    int authorizations = 0;
    std::vector<bool> taskbarHidden;

    ~SettingsWorld() { main.runUntilIdle(); }

    SettingsEnvironment environment() {
        SettingsEnvironment e;
        e.defaults = defaults.get();
        e.registry = &registry;
        e.center = &center;
        e.mainExecutor = &main;
        e.alerts = &alerts;
        e.authorizeNotifications = [this]() -> Task<bool> {
            ++authorizations;
            co_return notificationsAllowed;
        };
        e.openURL = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        e.bundleIdentifier = "build.tarsel.quorvia";
        e.setTaskbarHidden = [this](bool hidden) {
            taskbarHidden.push_back(hidden);
        };
        e.applyCenterStage = [] {
        }; // the process-wide camera settings stay untouched
        return e;
    }
};

/// Clicks `button` (press and release in its middle, as a person would).
inline void click(QWidget* widget) {
    const QPointF centre = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

/// Types `key` with `modifiers` held into `widget`.
inline void typeKey(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(widget, &release);
}

} // namespace qv::settings_test
