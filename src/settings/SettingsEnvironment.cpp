/*
 * Fills the gaps in a settings environment and hands part of it on to UserSettings. resolved()
 * works on a copy and replaces only entries that are empty, so a caller can supply its own store
 * or callbacks and take defaults for the rest. authorizeNotifications, applyCenterStage and
 * completeReset get no default and may stay empty.
 */
#include "settings/SettingsEnvironment.h"

#include "platform/async/MainExecutor.h"
#include "platform/base/Bundle.h"
#include "platform/desktop/LoginItem.h"
#include "platform/desktop/ShortcutRegistry.h"
#include "platform/desktop/URLOpener.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/TaskbarEntry.h"

namespace qv {

SettingsEnvironment SettingsEnvironment::resolved() const {
    SettingsEnvironment e = *this;
    if (!e.defaults) {
        e.defaults = &UserDefaults::standard();
    }
    if (!e.registry) {
        e.registry = &ShortcutRegistry::shared();
    }
    if (!e.center) {
        e.center = &NotificationCenter::defaultCenter();
    }
    if (!e.mainExecutor) {
        e.mainExecutor = &MainExecutor::get();
    }
    if (!e.alerts) {
        e.alerts = &AlertPresenter::shared();
    }
    if (!e.openURL) {
        e.openURL = [](const std::string& url) {
            return URLOpener::shared().open(url);
        };
    }
    // With hasBundleIdentifier false an empty identifier stays empty, and so it does when there is
    // no main bundle.
    if (!e.bundleIdentifier && e.hasBundleIdentifier) {
        if (const auto bundle = Bundle::main()) {
            e.bundleIdentifier = bundle->bundleIdentifier();
        }
    }
    if (!e.isLoginItemEnabled) {
        e.isLoginItemEnabled = [] {
            try {
                return LoginItem::mainApp().status() == LoginItem::Status::enabled;
            } catch (const std::exception&) {
                // A status that can't be read counts as not enabled, so callers get an answer
                // instead of an exception.
                return false;
            }
        };
    }
    if (!e.setLoginItemEnabled) {
        e.setLoginItemEnabled = [](bool enabled) {
            const LoginItem item = LoginItem::mainApp();
            if (enabled) {
                item.registerItem();
            } else {
                item.unregisterItem();
            }
        };
    }
    if (!e.setTaskbarHidden) {
        e.setTaskbarHidden = [](bool hidden) {
            setTaskbarEntriesHidden(hidden);
        };
    }
    return e;
}

// Copies the entries as they are, without filling in defaults, so call it on a resolved
// environment.
UserSettingsEnvironment SettingsEnvironment::userSettings() const {
    UserSettingsEnvironment u;
    u.defaults = defaults;
    u.isLoginItemEnabled = isLoginItemEnabled;
    u.applyCenterStage = applyCenterStage;
    return u;
}

} // namespace qv
