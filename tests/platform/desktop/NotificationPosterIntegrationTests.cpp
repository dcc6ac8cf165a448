#include "platform/desktop/NotificationPoster.h"

#include "platform/async/SyncWait.h"
#include "support/DBusDaemon.h"
#include "support/LogCapture.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A notification server on the private bus that records what it is asked to show.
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
};

const sd_bus_vtable kServerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", FakeNotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", FakeNotificationServer::information,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_VTABLE_END,
};

TEST(NotificationPosterOnBus, PostsToTheServerAndReportsClicks) {
    DBusDaemon daemon;
    auto serverBus = DBusConnection::openAddress(daemon.address());
    FakeNotificationServer server;
    auto object = serverBus->addObject("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       kServerVtable, &server);
    serverBus->requestName("org.freedesktop.Notifications");

    NotificationPoster poster(DBusConnection::openAddress(daemon.address()));
    EXPECT_TRUE(syncWait(poster.requestAuthorization()));
    EXPECT_EQ(
        syncWait(poster.post({"Ready to share", "The link is on your clipboard; \"quotes\" & $(stay)"})),
        42u);
    ASSERT_EQ(server.shown.size(), 1u);
    EXPECT_EQ(server.shown[0],
              (std::vector<std::string>{"Quorvia", "quorvia", "Ready to share",
                                        "The link is on your clipboard; \"quotes\" & $(stay)", "default"}));

    std::promise<std::uint32_t> clicked;
    auto subscription = poster.onActivated([&](std::uint32_t id) { clicked.set_value(id); });
    serverBus->run([](sd_bus* bus) {
        sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "ActionInvoked", "us", 7u, "other-action");
        return sd_bus_emit_signal(bus, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", "us", 42u, "default");
    });
    auto future = clicked.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), 42u);
}

TEST(NotificationPosterOnBus, WithoutAServerNothingIsShownAndItIsLogged) {
    DBusDaemon daemon;
    LogCapture logs;
    NotificationPoster poster(DBusConnection::openAddress(daemon.address()));
    EXPECT_FALSE(syncWait(poster.requestAuthorization()));
    EXPECT_EQ(syncWait(poster.post({"Ready to share", "body"})), std::nullopt);
    // One error line, the bus's own description of the missing server after the fixed prefix.
    const auto lines = logs.lines("NotificationPoster");
    ASSERT_EQ(lines.size(), 1u) << logs.dump();
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_TRUE(lines[0].text.starts_with("Error showing notification: ")) << lines[0];
    EXPECT_NE(lines[0].text.find("org.freedesktop.Notifications"), std::string::npos) << lines[0];
}

} // namespace
} // namespace qv
