#pragma once

#include "platform/async/Task.h"
#include "platform/desktop/DBus.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

/// One desktop notification.
struct UserNotification {
    std::string title;
    std::string body;
};

/// Posts desktop notifications through the session's notification server (org.freedesktop.Notifications).
/// Calls are asynchronous on the bus: nothing here blocks the caller's thread while the server answers.
class NotificationPoster {
public:
    explicit NotificationPoster(std::shared_ptr<DBusConnection> bus, std::string appName = "Quorvia",
                                std::string appIcon = "quorvia");

    /// Whether the desktop can show notifications: a notification server answers. The desktop asks the user
    /// nothing, so this is the whole authorisation.
    Task<bool> requestAuthorization();

    /// Shows `notification`; its server id, or nothing when no server took it, logged at error level as
    /// "Error showing notification: " and the bus error's description.
    Task<std::optional<std::uint32_t>> post(UserNotification notification);

    /// Calls `handler` with the id of a notification of this program that the user clicked. Keep the
    /// subscription as long as clicks matter; the handler runs on the bus thread.
    DBusSubscription onActivated(std::function<void(std::uint32_t id)> handler);

private:
    std::shared_ptr<DBusConnection> bus_;
    std::string appName_;
    std::string appIcon_;
};

} // namespace qv
