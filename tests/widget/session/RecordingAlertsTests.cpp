/*
 * Checks the wording, buttons and answers of the alerts around a recording, using a scripted
 * presenter in place of real dialogs. RecordingAlerts gets three things from the fixture: the
 * presenter, a function that collects opened links and one that returns the current parent window.
 * The tests follow an alert from its text through the button pressed to the answer, the link
 * opened or the cancellation. Scripted buttons are queued before the alert that uses them.
 */
#include "SessionTestSupport.h"

#include "core/foundation/Globals.h"
#include "widget/session/RecordingAlerts.h"

namespace qv::session_test {
namespace {

class RecordingAlertsTest : public ManualWorld {
protected:
    // Null means there is no widget window, and an alert then has no sheet parent.
    QWidget* host = nullptr;
    RecordingAlerts alerts{&presenter, [this](const std::string& url) { opened.push_back(url); },
                           [this] {
                               // Called when an alert needs its parent, so a test can change host
                               // between two alerts of the same object.
                               return host;
                           }};
};

TEST_F(RecordingAlertsTest, ThePermissionAndWarningAlertsSayWhatTheUserMustDecide) {
    const Alert permission = makeScreenPermissionAlert();
    EXPECT_EQ(permission.messageText, "Quorvia needs permission to record your screen");
    EXPECT_EQ(
        permission.informativeText,
        "The X server isn't currently letting Quorvia record your screen, so the recording didn't start.\n\n"
        "This usually means Quorvia can't connect to the display — the X server was restarted, or its "
        "access control (xhost, the X authority file) no longer lets Quorvia in. Check that the display is "
        "running and that Quorvia may connect to it, then start the recording again.");
    EXPECT_EQ(permission.style, Alert::Style::critical);
    EXPECT_EQ(permission.buttons, (std::vector<std::string>{"OK"}));

    const Alert withLink = makeRecordingWarningAlert("Too hot", "https://help.example/x");
    EXPECT_EQ(withLink.messageText, "Recording Warning");
    EXPECT_EQ(withLink.informativeText, "Too hot");
    EXPECT_EQ(withLink.style, Alert::Style::critical);
    EXPECT_EQ(withLink.buttons, (std::vector<std::string>{"Continue Anyway", "Cancel", "Learn More"}));
    // Without a link there is nothing to learn more about, so the third button is left out and the
    // first two keep their places.
    EXPECT_EQ(makeRecordingWarningAlert("Too hot", std::nullopt).buttons,
              (std::vector<std::string>{"Continue Anyway", "Cancel"}));
}

TEST_F(RecordingAlertsTest, AnAlertIsASheetOnTheWidgetWindowWhenThereIsOne) {
    auto warning = [] {
        return makeRecordingWarningAlert("Careful", std::nullopt);
    };
    // Answers are used in the order they are scripted. Codes count up from 1000 by button
    // position, so Cancel, the second button, gives 1001 and Continue Anyway gives 1000.
    presenter.script("Cancel");
    presenter.script("Continue Anyway");
    EXPECT_EQ(run(alerts.presentAlert(warning)), (AlertAnswer{1001, false}));
    int widgetWindow = 0;
    host = reinterpret_cast<QWidget*>(&widgetWindow); // only compared, never used as a window
    EXPECT_EQ(run(alerts.presentAlert(warning)), (AlertAnswer{1000, false}));
    const auto shown = presenter.shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].sheetParent, nullptr);
    EXPECT_EQ(shown[1].sheetParent, host);
}

TEST_F(RecordingAlertsTest, CancellingTheWaitingTaskClosesTheAlertAndAnswersCancelled) {
    auto handle = spawn(executor, alerts.presentAlert(makeScreenPermissionAlert));
    // Brings the alert up first, so that the cancellation below meets an open alert rather than a
    // task that hasn't run.
    executor.runUntilIdle();
    ASSERT_EQ(presenter.openCount(), 1u);
    handle.cancel();
    executor.runUntilIdle();
    ASSERT_TRUE(handle.isDone());
    // A cancelled wait carries code 0, which belongs to no button, and sets the flag that marks it
    // as cancelled.
    EXPECT_EQ(handle.get(), (AlertAnswer{0, true}));
    EXPECT_EQ(presenter.openCount(), 0u);

    // Cancelled before the main thread got to it: nothing is shown.
    auto early = spawn(executor, alerts.presentAlert(makeScreenPermissionAlert));
    early.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(early.get(), (AlertAnswer{0, true}));
    // The one alert counted here is from the first half of the test; the early cancellation added
    // none.
    EXPECT_EQ(presenter.shown().size(), 1u);
}

TEST_F(RecordingAlertsTest, TheWarningContinuesOnlyOnContinueAnywayAndLearnMoreOpensTheLink) {
    struct Case {
        const char* button;
        std::optional<std::string> link;
        bool answer;
        std::vector<std::string> opened;
    };
    // Only Continue Anyway answers true. Learn More opens the link but counts as a refusal, so the
    // user has to start the take again after reading.
    const std::vector<Case> cases{{"Continue Anyway", "https://help.example/a", true, {}},
                                  {"Cancel", "https://help.example/a", false, {}},
                                  {"Learn More", "https://help.example/a", false, {"https://help.example/a"}},
                                  {"Continue Anyway", std::nullopt, true, {}}};
    for (const Case& c : cases) {
        // The list belongs to the fixture and would otherwise still hold a link opened by an
        // earlier case.
        opened.clear();
        presenter.script(c.button);
        EXPECT_EQ(run(alerts.showRecordingWarning("Careful", c.link)), c.answer) << c.button;
        EXPECT_EQ(opened, c.opened) << c.button;
    }
    // Cancelled while the warning is up: no, and nothing opened.
    opened.clear();
    auto handle = spawn(executor, alerts.showRecordingWarning("Careful", "https://help.example/a"));
    executor.runUntilIdle();
    handle.cancel();
    executor.runUntilIdle();
    // Cancelling must never be taken as consent to record.
    EXPECT_FALSE(handle.get());
    EXPECT_TRUE(opened.empty());
}

TEST_F(RecordingAlertsTest, OnlyTheFailureAlertsSecondButtonOpensSomething) {
    const std::string settings(RecordingAlerts::kScreenRecordingSettingsURL);
    const std::string help(Globals::recordingsStopHelpURL);
    struct Case {
        int response;
        bool openSettings;
        bool learnMore;
        std::vector<std::string> opened;
    };
    // Only 1001, the second button, can open anything, and only if a flag gives it a purpose. With
    // both flags set the settings link wins over the help page, and just one of them is opened.
    const std::vector<Case> cases{{1000, true, true, {}},
                                  {1002, true, true, {}},
                                  {1001, false, false, {}},
                                  {1001, true, true, {settings}},
                                  {1001, false, true, {help}}};
    for (const Case& c : cases) {
        opened.clear();
        alerts.handleFailureAlertResponse(c.response, c.openSettings, c.learnMore);
        EXPECT_EQ(opened, c.opened) << c.response << c.openSettings << c.learnMore;
    }
}

} // namespace
} // namespace qv::session_test
