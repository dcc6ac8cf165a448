#pragma once

// A desktop notification server on a private bus that records what it is asked to show and can report a
// click on a notification.

#include "platform/desktop/DBus.h"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

struct FakeNotificationServer {
    std::mutex mutex;
    std::vector<std::vector<std::string>> shown; // app name, icon, title, body, first action

    static int notify(sd_bus_message* message, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeNotificationServer*>(userdata);
        const char *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr, *action = nullptr;
        std::uint32_t replaces = 0;
        int r = sd_bus_message_read(message, "susss", &app, &replaces, &icon, &title, &body);
        if (r < 0 || (r = sd_bus_message_enter_container(message, 'a', "s")) < 0 ||
            (r = sd_bus_message_read(message, "s", &action)) < 0) {
            return r;
        }
        std::lock_guard lock(self->mutex);
        self->shown.push_back({app, icon, title, body, action});
        return sd_bus_reply_method_return(message, "u", static_cast<std::uint32_t>(41 + self->shown.size()));
    }
    static int information(sd_bus_message* message, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(message, "ssss", "fake", "tests", "1", "1.2");
    }

    std::vector<std::vector<std::string>> shownNow() {
        std::lock_guard lock(mutex);
        return shown;
    }

    /// Reports that the user clicked notification `id` ("default" action) on `bus`.
    static void click(DBusConnection& bus, std::uint32_t id, const char* action = "default") {
        bus.run([id, action](sd_bus* raw) {
            return sd_bus_emit_signal(raw, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                      "ActionInvoked", "us", id, action);
        });
    }
};

inline const sd_bus_vtable kFakeNotificationServerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeNotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", FakeNotificationServer::information,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END,
};

} // namespace qv
