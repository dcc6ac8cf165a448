/*
 * Drives an AppDelegate through quitting, power-off, relaunch, flow-state changes, sign-in and
 * activation, and checks what it asks, logs and calls. Each test runs in a DelegateWorld, which
 * supplies the delegate, scripted alerts, replaceable hooks in deps and a record of named events.
 * The hooks a test relies on are set before its first delegate() call, and quit outcomes are read
 * only after settle() has let the pending work run. The question to the user is steered through
 * alerts: a scripted answer closes it, while an unscripted one stays open until answer() is
 * called.
 */
#include "AppTestSupport.h"

#include "app/AppDelegate.h"
#include "core/queue/SQLiteService.h"
#include "platform/base/ReportService.h"
#include "platform/desktop/PowerEvents.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

using testing::ServiceWorld;

// Inherits the world, so tests use its members directly. GoogleTest builds a new fixture for each
// test, so no delegate, alert or event carries over from one to the next.
class AppDelegateTests : public ::testing::Test, protected testing::DelegateWorld {
protected:
    // Counts the recorded requests to end the event loop, so a termination that ran twice would
    // show as 2 rather than pass as "has quit".
    std::size_t quits() const { return count("quitEventLoop"); }
    LogCapture logs;
};

TEST_F(AppDelegateTests, QuitAsksOnlyInTheWidgetStateWithUploadsPendingAndNoRelaunchOrPowerOff) {
    struct Row {
        std::optional<AppState> state;
        std::int64_t pending;
        bool rebooting;
        bool asks;
    };
    // The last row is the one that asks. Each of the others differs from it in a single field
    // (state, pending count or rebooting), so a failure points at the condition that was ignored.
    const Row rows[] = {
        {std::nullopt, 3, false, false},
        {AppState::requestingAuthentication, 3, false, false},
        {AppState::requestingPermissions, 3, false, false},
        {AppState::widget, 0, false, false},
        {AppState::widget, 3, true, false},
        {AppState::widget, 3, false, true},
    };
    for (const auto& row : rows) {
        // Rows that do not ask run with "Cancel" too: they must quit even though a refusal is
        // waiting to be used.
        for (const std::string answer : {"Quit", "Cancel"}) {
            // A fresh world for each combination, because a delegate terminates only once and the
            // alert and event counts are totals.
            testing::DelegateWorld rowWorld;
            AppDelegate& rowDelegate = rowWorld.delegate();
            // Without a value setAppState() is not called at all, which covers a quit before any
            // flow state is set.
            if (row.state) {
                rowDelegate.setAppState(*row.state);
            }
            rowWorld.setPending(row.pending);
            if (row.rebooting) {
                rowDelegate.handlePowerOff();
            }
            rowWorld.alerts.script(answer);

            rowDelegate.requestQuit();
            rowWorld.settle();

            // With "Cancel", the rebooting row gives true because it never asks, while the last
            // row gives false because its question was refused.
            const bool terminated = !row.asks || answer == "Quit";
            EXPECT_EQ(rowWorld.alerts.shown().size(), row.asks ? 1u : 0u);
            EXPECT_EQ(rowWorld.count("quitEventLoop"), terminated ? 1u : 0u);
            EXPECT_EQ(rowWorld.count("exitNow"), 0u);
            EXPECT_EQ(rowDelegate.isTerminating(), terminated);
        }
    }
}

TEST_F(AppDelegateTests, TheQuestionNamesTheUploadsAndCancelKeepsTheProgramRunning) {
    delegate().setAppState(AppState::widget);
    setPending(2);
    alerts.script("Cancel");
    delegate().requestQuit();
    settle();

    // Stops the test here if no alert was shown, since the next line indexes the first one.
    ASSERT_EQ(alerts.shown().size(), 1u);
    const Alert alert = alerts.shown()[0].alert;
    EXPECT_EQ(alert.messageText, "Are you sure you want to quit?");
    EXPECT_EQ(alert.informativeText, "Any recordings uploading in the background will be paused");
    EXPECT_EQ(alert.style, Alert::Style::warning);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Quit", "Cancel"}));
    EXPECT_EQ(quits(), 0u);
    EXPECT_FALSE(delegate().isTerminating());

    // The first question used up its scripted answer, so the second needs its own.
    alerts.script("Quit");
    delegate().requestQuit();
    settle();
    EXPECT_EQ(quits(), 1u);
}

TEST_F(AppDelegateTests, AQuitAskedAgainWhileTheQuestionIsOpenWaitsForItsAnswer) {
    delegate().setAppState(AppState::widget);
    setPending(2);
    // No answer is scripted, so the question stays open.
    delegate().requestQuit();
    settle();
    ASSERT_EQ(alerts.openCount(), 1u);

    delegate().requestQuit();
    settle();
    // shown() counts every alert so far, open or answered: still 1 here, and 2 once the later quit
    // has asked again.
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(quits(), 0u);

    alerts.answer("Cancel");
    settle();
    EXPECT_EQ(quits(), 0u);
    // Answered, the next quit asks again.
    alerts.script("Quit");
    delegate().requestQuit();
    settle();
    EXPECT_EQ(alerts.shown().size(), 2u);
    EXPECT_EQ(quits(), 1u);
}

TEST_F(AppDelegateTests, APowerOffWhileTheQuestionIsOpenTerminatesWithoutAnotherQuestion) {
    delegate().applicationDidFinishLaunching();
    delegate().setAppState(AppState::widget);
    setPending(2);
    delegate().requestQuit();
    settle();
    ASSERT_EQ(alerts.openCount(), 1u);

    // The notice arrives through the workspace's notifications here, not by a direct
    // handlePowerOff() call.
    workspace.post(std::string(kWorkspaceWillPowerOffNotification));
    settle();

    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_TRUE(delegate().isRebooting());
    EXPECT_EQ(quits(), 1u);
    // The late answer to the old question changes nothing.
    alerts.answer("Quit");
    settle();
    EXPECT_EQ(quits(), 1u);
}

// Resigning active withdraws the exemption a power-off notice gives. Were it still in force, the
// quit would show no alert and end the loop despite the scripted "Cancel". One pending upload is
// enough to ask.
TEST_F(AppDelegateTests, AfterAPowerOffNoticeAndResigningActiveTheQuestionComesBack) {
    delegate().setAppState(AppState::widget);
    setPending(1);
    delegate().handlePowerOff();
    delegate().applicationDidResignActive();
    alerts.script("Cancel");
    delegate().requestQuit();
    settle();
    EXPECT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(quits(), 0u);
}

TEST_F(AppDelegateTests, TerminationStopsTheTakeFirstThenInstallsThenVacuumsThenEndsTheLoop) {
    world.widget->keep = true;
    world.widget->onStop = [this] {
        note("stopTake");
    };
    world.updates->onInstall = [this] {
        note("installOnQuit");
    };
    delegate().setAppState(AppState::widget);
    setPending(4); // the power-off path never asks

    delegate().powerOff();
    settle();

    // The hooks' notes and the loop's end share one record, so this checks order as well as
    // number. The vacuum leaves no entry in it; the log lines below show that it ran.
    EXPECT_EQ(events(), (std::vector<std::string>{"stopTake", "installOnQuit", "quitEventLoop"}));
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_TRUE(logs.contains("[AppDelegate] Database vacuumed successfully on app termination"));
    EXPECT_TRUE(logs.contains("[AppDelegate] Vacuum completed within timeout"));
    EXPECT_TRUE(logs.contains("[AppDelegate] Application will terminate, cleaned up swizzled methods"));

    // Termination runs once however often it is asked for.
    delegate().powerOff();
    delegate().forceTerminate();
    delegate().requestQuit();
    settle();
    EXPECT_EQ(quits(), 1u);
}

// Uses the widget state with uploads pending, where requestQuit() would ask.
TEST_F(AppDelegateTests, ForcedTerminationNeverAsks) {
    delegate().setAppState(AppState::widget);
    setPending(4);
    delegate().forceTerminate();
    settle();
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(quits(), 1u);
}

TEST_F(AppDelegateTests, RelaunchStartsANewCopyAndQuitsWithoutAsking) {
    int launches = 0;
    deps.launchNewInstance = [&] {
        ++launches;
    };
    delegate().setAppState(AppState::widget);
    setPending(4);
    delegate().relaunch();
    settle();
    EXPECT_EQ(launches, 1);
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(quits(), 1u);
}

// The exception must not escape relaunch(): its text ends the logged message, and termination
// carries on.
TEST_F(AppDelegateTests, ARelaunchThatCannotStartIsLoggedAndTheProgramStillQuits) {
    deps.launchNewInstance = [] {
        throw std::runtime_error("no such file");
    };
    delegate().relaunch();
    settle();
    EXPECT_TRUE(logs.contains(LogLevel::error, "AppDelegate",
                              "[AppDelegate] Relaunch could not start a new instance: no such file"));
    EXPECT_EQ(quits(), 1u);
}

TEST_F(AppDelegateTests, TheFirstFlowStateAlwaysCountsAsAChangeAndAnEqualOneNever) {
    std::vector<bool> rebuilds;
    deps.createStatusItem = [] {
    };
    deps.rebuildStatusMenu = [&](bool recording) {
        rebuilds.push_back(recording);
    };
    EXPECT_TRUE(delegate().setAppState(AppState::requestingAuthentication));
    EXPECT_TRUE(rebuilds.empty()); // no status item yet
    EXPECT_FALSE(delegate().setAppState(AppState::requestingAuthentication));

    delegate().applicationDidFinishLaunching();
    // Drops any rebuilds made while launching, so only those caused by the state changes below are
    // counted.
    rebuilds.clear();
    EXPECT_FALSE(delegate().setAppState(AppState::requestingAuthentication));
    EXPECT_TRUE(rebuilds.empty());
    EXPECT_TRUE(delegate().setAppState(AppState::widget));
    // One rebuild for the one real change, with false because no take is recording.
    EXPECT_EQ(rebuilds, std::vector<bool>{false});
    EXPECT_EQ(delegate().appState(), AppState::widget);
}

TEST_F(AppDelegateTests, TheReportServiceFollowsTheSignedInUser) {
    userId = "u-1";
    delegate().observeAuthentication();
    delegate().applicationDidFinishLaunching();
    settle();
    EXPECT_EQ(reports->user(), ReportUser{"u-1"});

    // The id is cleared before the flag changes, so code reacting to the change already finds no
    // user.
    userId.reset();
    world.signIn->isAuthenticated().set(false);
    settle();
    EXPECT_EQ(reports->user(), std::nullopt);
}

TEST_F(AppDelegateTests, ActivationShowsTheWidgetUnlessASelectionIsOpenAndLooksForAMissingWindow) {
    struct Row {
        bool bound, selectionOpen;
        bool shown, posted, searched;
    };
    // A bound window is shown and the activation announced, unless a selection is open, when
    // neither happens. With no bound window, only the search runs.
    const Row rows[] = {
        {true, false, true, true, false},
        {true, true, false, false, false},
        {false, false, false, false, true},
    };
    for (const auto& row : rows) {
        testing::DelegateWorld rowWorld;
        int shown = 0;
        int searched = 0;
        int posted = 0;
        rowWorld.deps.isWidgetWindowBound = [&] {
            return row.bound;
        };
        rowWorld.deps.isSelectionWindowOpen = [&] {
            return row.selectionOpen;
        };
        rowWorld.deps.showWidgetWindow = [&] {
            ++shown;
        };
        rowWorld.deps.ensureWindowSetup = [&] {
            ++searched;
        };
        // Held in a local so that the observer stays registered during the activation below.
        auto token = rowWorld.center.addObserver(
            AppDelegate::kAppActivatedNotification, [&](const Notification& notice) {
                EXPECT_EQ(notice.userInfo, nlohmann::json({{"appActivated", true}}));
                ++posted;
            });
        rowWorld.delegate().applicationDidBecomeActive();
        // Permissions are refreshed once in every row, even while a selection is open.
        EXPECT_EQ(rowWorld.world.permissions->refreshes, 1);
        EXPECT_EQ(shown, row.shown ? 1 : 0);
        EXPECT_EQ(posted, row.posted ? 1 : 0);
        EXPECT_EQ(searched, row.searched ? 1 : 0);

        // A reopen answers false while a selection is open and does nothing then.
        int toggles = 0;
        rowWorld.deps.toggleWidgetWindow = [&] {
            ++toggles;
        };
        // A separate world, so the reopen is tested on a delegate that has not been through the
        // activation above.
        testing::DelegateWorld reopenWorld;
        reopenWorld.deps.isSelectionWindowOpen = [&] {
            return row.selectionOpen;
        };
        reopenWorld.deps.toggleWidgetWindow = [&] {
            ++toggles;
        };
        // Only the selection matters here: the first and third rows return true and toggle once,
        // the second returns false and toggles nothing.
        EXPECT_EQ(reopenWorld.delegate().applicationShouldHandleReopen(), !row.selectionOpen);
        EXPECT_EQ(toggles, row.selectionOpen ? 0 : 1);
    }
}

} // namespace
} // namespace qv
