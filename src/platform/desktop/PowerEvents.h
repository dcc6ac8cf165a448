#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "platform/base/NotificationCenter.h"
#include "platform/desktop/DBus.h"

namespace qv {

// The machine is about to power off or reboot; posted on the workspace centre (no object, no userInfo).
inline constexpr std::string_view kWorkspaceWillPowerOffNotification = "workspaceWillPowerOff";

// Turns logind's PrepareForShutdown(true) on the system bus, accepted only from the owner of
// "org.freedesktop.login1", into the will-power-off notice. PrepareForShutdown(false) (a cancelled shutdown)
// posts nothing. Notices are posted on the bus thread. A null bus posts nothing.
class PowerEvents {
public:
    explicit PowerEvents(std::shared_ptr<DBusConnection> systemBus, NotificationCenter& center);
    ~PowerEvents();
    PowerEvents(const PowerEvents&) = delete;
    PowerEvents& operator=(const PowerEvents&) = delete;

    // On this machine's system bus, or one that posts nothing when there is none.
    static std::unique_ptr<PowerEvents> forThisMachine(NotificationCenter& center);

private:
    std::shared_ptr<DBusConnection> systemBus_;
    std::vector<DBusSubscription> subscriptions_;
};

} // namespace qv
