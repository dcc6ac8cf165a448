#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/NotificationCenter.h"
#include "platform/desktop/DBus.h"

namespace qv {

// Notices of the machine's power and session state, posted on the workspace centre (no object, no userInfo).
// Tests script sleep and wake by posting them on the centre they give the code under test.
inline constexpr std::string_view kWorkspaceWillSleepNotification = "workspaceWillSleep";
inline constexpr std::string_view kWorkspaceDidWakeNotification = "workspaceDidWake";
inline constexpr std::string_view kWorkspaceScreensDidLockNotification = "workspaceScreensDidLock";
inline constexpr std::string_view kWorkspaceScreensDidUnlockNotification = "workspaceScreensDidUnlock";

// The process-wide centre of workspace notices, apart from the default centre.
NotificationCenter& workspaceNotificationCenter();

// Turns the session's power and lock signals into workspace notices:
// - logind's PrepareForSleep (true: about to sleep, false: resumed) on the system bus, accepted only from the
//   owner of "org.freedesktop.login1";
// - the desktop screen saver's ActiveChanged (true: locked, false: unlocked) on the session bus, where the
//   session offers one, accepted only from the owner of "org.freedesktop.ScreenSaver".
// Notices are posted on the bus threads. Either bus may be null (no such bus here): its notices never come.
class SleepWakeMonitor {
public:
    SleepWakeMonitor(std::shared_ptr<DBusConnection> systemBus, std::shared_ptr<DBusConnection> sessionBus,
                     NotificationCenter& center = workspaceNotificationCenter());
    ~SleepWakeMonitor();
    SleepWakeMonitor(const SleepWakeMonitor&) = delete;
    SleepWakeMonitor& operator=(const SleepWakeMonitor&) = delete;

    // A monitor on this machine's system and session buses; a bus that cannot be opened is left out.
    static std::unique_ptr<SleepWakeMonitor>
    forThisMachine(NotificationCenter& center = workspaceNotificationCenter());

private:
    std::shared_ptr<DBusConnection> systemBus_;
    std::shared_ptr<DBusConnection> sessionBus_;
    std::vector<DBusSubscription> subscriptions_;
};

} // namespace qv
