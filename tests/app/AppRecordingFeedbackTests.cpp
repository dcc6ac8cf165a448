/*
 * Checks the feedback object against a real Qt clipboard, a link handler script and a scripted
 * alert presenter. The fixture owns these and passes them in as parts, so each test only picks an
 * install location. Links and clipboard contents arrive through the event loop, which is why tests
 * keep it turning with runUntil() before they look at the result.
 */
#include "app/AppRecordingFeedback.h"

#include "LinkHandlerStandIn.h"

#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/desktop/URLOpener.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/QtPasteboard.h"
#include "support/ui/QtTestApp.h"

#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

namespace qv {
namespace {

/// The scripted presenter, noting the thread each alert is shown on.
class ThreadNotingPresenter final : public AlertPresenter {
public:
    // The thread is noted before forwarding, so it is the caller's own; answers and the record of
    // shown alerts stay with the scripted presenter.
    std::uint64_t present(const Alert& alert, QWidget* sheetParent, Completion done) override {
        threads.push_back(QThread::currentThread());
        return scripted.present(alert, sheetParent, std::move(done));
    }
    void dismiss(std::uint64_t id) override { scripted.dismiss(id); }

    ScriptedAlertPresenter scripted;
    std::vector<QThread*> threads;
};

class AppRecordingFeedbackTest : public testing::Test {
protected:
    // The parts hold pointers to fixture members and a callback on this fixture, so a feedback
    // object built from them must not outlive it. Locals of a test body meet that.
    AppRecordingFeedbackParts parts(InstallLocation location) {
        AppRecordingFeedbackParts p;
        p.websiteEndpoint = "https://quorvia.test";
        p.currentUserId = [] {
            return std::optional<std::string>("user-7");
        };
        p.isTokenValid = [] {
            return false;
        };
        p.urlOpener = &opener;
        p.pasteboard = &pasteboard;
        p.alerts = &alerts;
        p.sheetParent = [this] {
            return &sheet;
        };
        p.installLocation = location;
        return p;
    }

    // Has to stay ahead of opener, whose initializer asks it for the script.
    RecordingHandler handler;
    URLOpener opener{handler.script()};
    QtPasteboard pasteboard;
    ThreadNotingPresenter alerts;
    QWidget sheet;
};

TEST_F(AppRecordingFeedbackTest, TextsFollowTheInstallLocation) {
    AppRecordingFeedback applications(parts(InstallLocation::applications));
    AppRecordingFeedback translocated(parts(InstallLocation::translocated));
    const std::string paragraph = "Quorvia is also running from a read-only disk or a temporary copy";
    EXPECT_EQ(applications.failureMessage(RecordingFailType::screen).find(paragraph), std::string::npos);
    EXPECT_NE(translocated.failureMessage(RecordingFailType::screen).find(paragraph), std::string::npos);
    EXPECT_NE(translocated.missingSourcesMessage({RecordingStartupSource::screen}).find(paragraph),
              std::string::npos);
    // Comparing the whole text shows that an empty source list gives the plain message, without
    // the extra paragraph, even for a translocated install.
    EXPECT_EQ(translocated.missingSourcesMessage({}),
              "Quorvia didn't receive any video. Check that everything you're recording is connected and "
              "available, then try again.");
    EXPECT_EQ(applications.websiteEndpoint(), "https://quorvia.test");
    EXPECT_EQ(applications.currentUserId(), "user-7");
    EXPECT_FALSE(applications.isTokenValid());
}

TEST_F(AppRecordingFeedbackTest, OnlyCheckedLinksReachTheHandler) {
    AppRecordingFeedback feedback(parts(InstallLocation::applications));
    EXPECT_TRUE(feedback.openURL("https://quorvia.test/share/abc"));
    EXPECT_FALSE(feedback.openURL("javascript:alert(1)"));
    // Scheme and host match the accepted link above, so it is the rest of the address, with its
    // shell characters, that gets this one refused.
    EXPECT_FALSE(feedback.openURL("https://quorvia.test/$(touch x)"));
    EXPECT_FALSE(feedback.openURL("x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"));
    EXPECT_TRUE(runUntil([&] { return !handler.opened().empty(); }));
    // The first link has arrived by now. Turning the loop further gives a wrongly forwarded one
    // the chance to show up before the exact comparison.
    settleEvents();
    EXPECT_EQ(handler.opened(), "https://quorvia.test/share/abc\n");
}

TEST_F(AppRecordingFeedbackTest, ClipboardAndAlertsAreUsedOnTheMainThreadWhoeverAsks) {
    AppRecordingFeedback feedback(parts(InstallLocation::applications));
    // The answer is queued before the alert is shown, so no user is needed to end the wait in the
    // task.
    alerts.scripted.script("Learn More");
    std::optional<int> answer;
    // The task runs on a pool thread and borrows the locals by reference, so it must be done
    // before the test leaves. Meanwhile this thread has to keep its event loop turning, because
    // the alert is presented here and a blocking wait would stall both.
    auto take = spawn(ThreadPool::shared(), [&]() -> Task<void> {
        feedback.copyToClipboard("https://quorvia.test/share/xyz");
        Alert alert;
        alert.messageText = "Recording failed";
        alert.buttons = {"OK", "Learn More"};
        answer = co_await feedback.presentAlert(alert);
    });
    ASSERT_TRUE(runUntil([&] { return take.isDone(); }));
    // "Learn More" stands second in the button list, hence the second button's return value.
    EXPECT_EQ(answer, kAlertSecondButtonReturn);
    // A list of exactly one entry proves two things: the alert was presented once, and on this
    // thread, not on the pool's.
    EXPECT_EQ(alerts.threads, std::vector<QThread*>{QThread::currentThread()});
    const auto shown = alerts.scripted.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].sheetParent, &sheet);
    EXPECT_EQ(shown[0].alert.messageText, "Recording failed");
    // The task does not wait for the copy to land, so the clipboard is polled separately.
    EXPECT_TRUE(runUntil([&] { return pasteboard.string() == "https://quorvia.test/share/xyz"; }));
}

} // namespace
} // namespace qv
