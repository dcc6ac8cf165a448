#include "platform/desktop/PowerEvents.h"

#include <systemd/sd-bus.h>

#include "platform/base/Error.h"

namespace qv {

PowerEvents::PowerEvents(std::shared_ptr<DBusConnection> systemBus, NotificationCenter& center)
    : systemBus_(std::move(systemBus)) {
    if (!systemBus_) {
        return;
    }
    subscriptions_.push_back(systemBus_->matchSignal(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForShutdown", [&center](sd_bus_message* message) {
            int starting = 0;
            if (sd_bus_message_read(message, "b", &starting) >= 0 && starting != 0) {
                center.post(std::string(kWorkspaceWillPowerOffNotification));
            }
        }));
}

PowerEvents::~PowerEvents() = default;

std::unique_ptr<PowerEvents> PowerEvents::forThisMachine(NotificationCenter& center) {
    std::shared_ptr<DBusConnection> system;
    try {
        system = DBusConnection::openSystem();
    } catch (const Error&) {
    }
    return std::make_unique<PowerEvents>(std::move(system), center);
}

} // namespace qv
