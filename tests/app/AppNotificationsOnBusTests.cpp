/*
 * Sends completion notices over a private D-Bus daemon, where one connection plays the
 * notification server and a second one carries the poster. Notices and clicks therefore travel as
 * real bus messages. A click that has a link goes on through URLOpener to a handler script, whose
 * record is compared with the link.
 */
#include "app/AppRecordingFeedback.h"

#include "LinkHandlerStandIn.h"
#include "platform/desktop/NotificationPoster.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/URLOpener.h"
#include "platform/ui/AlertPresenter.h"
#include "support/DBusDaemon.h"
#include "support/FakeNotificationServer.h"
#include "support/ui/QtTestApp.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(AppNotificationsOnBus, ACompletionNoticeShowsItsTextsAndAClickOpensItsRecording) {
    DBusDaemon daemon;
    auto serverBus = DBusConnection::openAddress(daemon.address());
    FakeNotificationServer server;
    // The object is handed &server, so server must outlive it; being declared later, object is
    // destroyed first.
    auto object = serverBus->addObject("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                       kFakeNotificationServerVtable, &server);
    // The name needs an owner before the first notice is posted, or the message would have no
    // receiver on this bus.
    serverBus->requestName("org.freedesktop.Notifications");

    RecordingHandler handler;
    URLOpener opener(handler.script());
    InMemoryPasteboard pasteboard;
    ScriptedAlertPresenter alerts;
    AppRecordingFeedbackParts parts;
    parts.websiteEndpoint = "https://quorvia.test";
    parts.urlOpener = &opener;
    parts.pasteboard = &pasteboard;
    parts.alerts = &alerts;
    parts.installLocation = InstallLocation::applications;
    parts.notifications = std::make_shared<NotificationPoster>(DBusConnection::openAddress(daemon.address()));
    AppRecordingFeedback feedback(parts);

    const std::string link = "https://quorvia.test/share/abc";
    feedback.notifyCompletion("Your \u30C4Quorvia is ready \U0001F680", "", "", link);
    // Waiting for each notice before posting the next fixes their order, which the list below and
    // the ids in the clicks rely on.
    ASSERT_TRUE(runUntil([&] { return server.shownNow().size() == 1; }));
    feedback.notifyCompletion("Ready", "Uploaded", "Link copied to your Clipboard!", std::nullopt);
    ASSERT_TRUE(runUntil([&] { return server.shownNow().size() == 2; }));
    // The two trailing texts are joined by a newline when both are given, and two empty ones leave
    // an empty body. Both rows end in "default", with or without a link.
    EXPECT_EQ(server.shownNow(),
              (std::vector<std::vector<std::string>>{
                  {"Quorvia", "quorvia", "Your \u30C4Quorvia is ready \U0001F680", "", "default"},
                  {"Quorvia", "quorvia", "Ready", "Uploaded\nLink copied to your Clipboard!", "default"}}));

    // A click on the notice without a link opens nothing; a click on the first opens its recording. The
    // link is known once the server's answer came back, so the click is repeated until it is.
    FakeNotificationServer::click(*serverBus, 43);
    // Each round clicks once and allows 200 ms for the handler, so the 20 s limit leaves room for
    // roughly 100 rounds.
    ASSERT_TRUE(runUntil(
        [&] {
            FakeNotificationServer::click(*serverBus, 42);
            return runUntil([&] { return !handler.opened().empty(); }, std::chrono::milliseconds(200));
        },
        std::chrono::seconds(20)));
    // Repeated clicks may open the link more than once, so each recorded line is compared instead
    // of the whole text. Anything opened by the click on 43 would show up here as a different
    // line.
    std::istringstream opened(handler.opened());
    for (std::string line; std::getline(opened, line);) {
        EXPECT_EQ(line, link);
    }
}

} // namespace
} // namespace qv
