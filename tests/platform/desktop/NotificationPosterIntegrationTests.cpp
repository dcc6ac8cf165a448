/*
 * Runs NotificationPoster on a private message bus, once with a fake notification server and once
 * with none. Posting yields the id the server gave, and a later click signal with that id reaches
 * the onActivated handler. The poster's asynchronous calls go through syncWait, which blocks the
 * test until they finish.
 */
#include "platform/desktop/NotificationPoster.h"

#include "platform/async/SyncWait.h"
#include "support/DBusDaemon.h"
#include "support/FakeNotificationServer.h"
#include "support/LogCapture.h"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(NotificationPosterOnBus, PostsToTheServerAndReportsClicks) {
    DBusDaemon daemon;
    auto serverBus = DBusConnection::openAddress(daemon.address());
    FakeNotificationServer server;
    // The object is in place before the name is claimed, so whoever finds the name on the bus also
    // finds something that answers.
    auto object = serverBus->addObject("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       kFakeNotificationServerVtable, &server);
    serverBus->requestName("org.freedesktop.Notifications");

    NotificationPoster poster(DBusConnection::openAddress(daemon.address()));
    EXPECT_TRUE(syncWait(poster.requestAuthorization()));
    EXPECT_EQ(
        syncWait(poster.post({"Ready to share", "The link is on your clipboard; \"quotes\" & $(stay)"})),
        42u);
    ASSERT_EQ(server.shown.size(), 1u);
    // Quotes, the ampersand and the $(stay) text must arrive unchanged.
    EXPECT_EQ(server.shown[0],
              (std::vector<std::string>{"Quorvia", "quorvia", "Ready to share",
                                        "The link is on your clipboard; \"quotes\" & $(stay)", "default"}));

    std::promise<std::uint32_t> clicked;
    auto subscription = poster.onActivated([&](std::uint32_t id) { clicked.set_value(id); });
    // This click must be ignored. Had it got through, the promise would already hold 7 when the
    // click for 42 came.
    FakeNotificationServer::click(*serverBus, 7, "other-action");
    FakeNotificationServer::click(*serverBus, 42);
    // The promise keeps its value, so taking the future after the clicks loses nothing.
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
    // Stops here on a wrong count, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u) << logs.dump();
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_TRUE(lines[0].text.starts_with("Error showing notification: ")) << lines[0];
    EXPECT_NE(lines[0].text.find("org.freedesktop.Notifications"), std::string::npos) << lines[0];
}

} // namespace
} // namespace qv
