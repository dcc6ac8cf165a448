#pragma once

#include "platform/async/Executor.h"
#include "settings/SettingsReset.h"
#include "settings/UserSettings.h"

#include <functional>
#include <optional>
#include <string>

namespace qv {

class AlertPresenter;
class ShortcutRegistry;

/// What the settings pages use of the program around them; every empty entry has a working default (the
/// standard store, the shared registry, the default centre, the main executor, the checked URL opener, the
/// main bundle's identifier, the XDG autostart entry, the taskbar hints, the shared alert presenter).
/// Everything runs on the main thread.
struct SettingsEnvironment {
    UserDefaults* defaults = nullptr;
    ShortcutRegistry* registry = nullptr;
    NotificationCenter* center = nullptr;
    Executor* mainExecutor = nullptr;
    AlertPresenter* alerts = nullptr;
    /// Whether notifications may be posted (none: never; the pages then keep "Notify me" disabled).
    NotificationSettings::Authorizer authorizeNotifications;
    /// Opens a URL through the checked opener; true when it was handed on.
    std::function<bool(const std::string& url)> openURL;
    std::optional<std::string> bundleIdentifier;
    bool hasBundleIdentifier = true; // false: the bundle has none (tests)
    /// The login item: its status, and registering (true) or unregistering it, throwing on failure.
    std::function<bool()> isLoginItemEnabled;
    std::function<void(bool enabled)> setLoginItemEnabled;
    /// Shows (false) or hides (true) the program's taskbar entries.
    std::function<void(bool hidden)> setTaskbarHidden;
    std::function<void()> applyCenterStage;
    /// The reset's steps besides the services (the program's forced termination, the process exit); the
    /// page adds the services of its environment and the failure alert.
    std::function<void(SettingsResetSteps&)> completeReset;

    /// The same with every empty entry filled with its default.
    SettingsEnvironment resolved() const;
    UserSettingsEnvironment userSettings() const;
};

} // namespace qv
