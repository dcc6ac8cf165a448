/*
 * Turns two D-Bus signals into workspace notifications: PrepareForSleep from the system bus and
 * ActiveChanged of the screen saver from the session bus. Each carries one Boolean that picks
 * between a pair of notifications, true for going to sleep or locking, false for waking or
 * unlocking. The subscriptions are made in the constructor and kept as members.
 */
#include "platform/desktop/SleepWakeMonitor.h"

#include <systemd/sd-bus.h>

#include <optional>

#include "platform/base/Error.h"

namespace qv {

namespace {

// The one Boolean argument of a signal; nothing when the message carries something else.
std::optional<bool> booleanArgument(sd_bus_message* message) {
    // sd-bus stores a "b" argument as an int, so reading into a bool would write past it.
    int value = 0;
    if (sd_bus_message_read(message, "b", &value) < 0) {
        return std::nullopt;
    }
    return value != 0;
}

} // namespace

NotificationCenter& workspaceNotificationCenter() {
    static NotificationCenter center;
    return center;
}

// Either bus may be null, and its notifications are then not posted. The callbacks hold `center`
// by reference, so it must outlive the subscriptions.
SleepWakeMonitor::SleepWakeMonitor(std::shared_ptr<DBusConnection> systemBus,
                                   std::shared_ptr<DBusConnection> sessionBus, NotificationCenter& center)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)) {
    if (systemBus_) {
        subscriptions_.push_back(systemBus_->matchSignal(
            "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
            "PrepareForSleep", [&center](sd_bus_message* message) {
                if (auto sleeping = booleanArgument(message)) {
                    center.post(std::string(*sleeping ? kWorkspaceWillSleepNotification
                                                      : kWorkspaceDidWakeNotification));
                }
            }));
    }
    if (sessionBus_) {
        subscriptions_.push_back(sessionBus_->matchSignal(
            "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
            "ActiveChanged", [&center](sd_bus_message* message) {
                if (auto locked = booleanArgument(message)) {
                    center.post(std::string(*locked ? kWorkspaceScreensDidLockNotification
                                                    : kWorkspaceScreensDidUnlockNotification));
                }
            }));
    }
}

SleepWakeMonitor::~SleepWakeMonitor() = default;

std::unique_ptr<SleepWakeMonitor> SleepWakeMonitor::forThisMachine(NotificationCenter& center) {
    std::shared_ptr<DBusConnection> system;
    std::shared_ptr<DBusConnection> session;
    // Each bus is opened in its own try block, so failing to reach one still leaves the other's
    // notifications working.
    try {
        system = DBusConnection::openSystem();
    } catch (const Error&) {
    }
    try {
        session = DBusConnection::openSession();
    } catch (const Error&) {
    }
    return std::make_unique<SleepWakeMonitor>(std::move(system), std::move(session), center);
}

} // namespace qv
