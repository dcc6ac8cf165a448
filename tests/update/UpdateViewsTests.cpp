/*
 * Shows the real Qt update views over a manager with a scripted updater, then checks their text,
 * their enabled state, their pictures and the effect of clicks. Events are sent through the
 * updater's driver and delegate or set on the manager, and the widgets must follow. Clicks travel
 * the other way and are counted as user checks or installs.
 */
#include "UpdateTestSupport.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "update/UpdateViews.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qv::test {
namespace {

/// The views over a manager whose updater is scripted; on the test program's own main executor (the Qt one).
class UpdateViewsTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter notifications;
    ScriptedAlertPresenter alerts;
    ManualClock clock;
    std::shared_ptr<FakeSoftwareUpdater> updater = std::make_shared<FakeSoftwareUpdater>();
    std::shared_ptr<UpdateManager> manager;
    int installs = 0;

    void SetUp() override {
        // Fonts are fixed before any widget exists, since the comparisons with reference images
        // depend on how text is drawn.
        pinFonts();
        UpdateManager::Dependencies d;
        d.makeUpdater = FakeSoftwareUpdater::handingOut(updater);
        d.clock = &clock;
        d.defaults = defaults.get();
        d.notifications = &notifications;
        d.alerts = &alerts;
        manager = UpdateManager::create(std::move(d));
    }

    void prepare() {
        // Leaves an open question with the driver, which puts the manager in its ready-to-install
        // state. The closure counts a reply whatever the choice is.
        updater->driver->showReadyToInstallAndRelaunch([this](UpdateChoice) { ++installs; });
    }
};

TEST_F(UpdateViewsTest, TheBlockingViewOffersDownloadThenInstall) {
    // The critical state is set before the view is built, so the view has to read the current
    // version as well as follow changes.
    manager->handleCriticalUpdate("2.1.0");
    CriticalUpdateBlockingView view(manager);
    view.resize(360, 420);
    view.show();
    ASSERT_TRUE(runUntil([&] { return view.isVisible(); }));
    EXPECT_EQ(view.message()->text(),
              "Quorvia v2.1.0 is ready and includes important improvements.\n\nIt'll only take a moment.");
    // In a Qt button label a single ampersand marks the shortcut letter and is not drawn, so a
    // visible one is doubled.
    EXPECT_EQ(view.button()->text(), "Download && Install"); // shown as "Download & Install"
    EXPECT_TRUE(matchesReference(view.grab().toImage(), "update", "critical-update-download"));

    view.button()->click();
    EXPECT_EQ(updater->userChecks, 1);
    EXPECT_EQ(installs, 0);

    // The same view switches from download to install when the state changes; it is not built
    // again.
    prepare();
    EXPECT_EQ(view.button()->text(), "Install Update");
    EXPECT_TRUE(matchesReference(view.grab().toImage(), "update", "critical-update-install"));
    view.button()->click();
    EXPECT_EQ(installs, 1);
    // Still 1 from the first click: once an update is ready, the button installs and starts no
    // further check.
    EXPECT_EQ(updater->userChecks, 1);
}

TEST_F(UpdateViewsTest, AMissingVersionCompletesTheWordVersion) {
    // The sentence has a v in front of the number, so 2.1.0 reads as v2.1.0 and no number reads as
    // the plain word version.
    EXPECT_EQ(CriticalUpdateBlockingView::messageText(std::nullopt).toStdString(),
              "Quorvia version is ready and includes important improvements.\n\nIt'll only take a moment.");
}

TEST_F(UpdateViewsTest, TheMenuItemsFollowTheUpdateState) {
    QMenu menu;
    // The manager comes through a function, so it may be absent, and the date text comes from a
    // passed-in formatter, which keeps it free of locale and time zone.
    CheckForUpdatesView items(
        &menu, [this] { return manager; },
        [](Date date) { return "Checked " + std::to_string(static_cast<long>(date.toUnix())); });
    EXPECT_EQ(items.button()->text(), "Check for updates");
    EXPECT_TRUE(items.button()->isEnabled());
    // Without a date the line has its own fixed text and the formatter's result is not shown.
    EXPECT_EQ(items.dateLine()->text(), "Checked: N/A");
    menu.show();
    ASSERT_TRUE(runUntil([&] { return menu.isVisible(); }));
    EXPECT_TRUE(matchesReference(menu.grab().toImage(), "update", "check-for-updates-menu"));
    menu.hide();

    items.button()->trigger();
    EXPECT_EQ(updater->userChecks, 1);

    updater->delegate->didFindValidUpdate(item("2.0"));
    // No event loop runs between the event and this check, so the label has to change within the
    // call.
    EXPECT_EQ(items.button()->text(), "Get the latest update");
    prepare();
    // Being ready to install takes precedence over being available, and the action changes with
    // the label.
    EXPECT_EQ(items.button()->text(), "Install Update");
    items.button()->trigger();
    EXPECT_EQ(installs, 1);
    manager->lastUpdateCheckDate().set(Date::fromUnix(1'700'000'000));
    EXPECT_EQ(items.dateLine()->text(), "Checked 1700000000");
}

TEST_F(UpdateViewsTest,
       WithoutAManagerTheButtonIsEnabledAndDoesNothingAndAnUpdaterThatCannotCheckDisablesIt) {
    QMenu menu;
    CheckForUpdatesView none(
        &menu, [] { return std::shared_ptr<UpdateManager>(); }, [](Date) { return "x"; });
    EXPECT_EQ(none.button()->text(), "Check for updates");
    EXPECT_TRUE(none.button()->isEnabled());
    none.button()->trigger();
    // The fixture's manager and updater do exist, so 0 shows that the item uses only what its
    // function returns.
    EXPECT_EQ(updater->userChecks, 0);

    // Both values are set before the second view is made, so it must pick them up when built. They
    // act separately: one decides whether the item is enabled, the other its label.
    manager->updaterDelegate().canCheckForUpdates().set(false);
    manager->updaterDelegate().isUpdateAvailable().set(true);
    CheckForUpdatesView items(
        &menu, [this] { return manager; }, [](Date) { return "x"; });
    EXPECT_FALSE(items.button()->isEnabled());
    EXPECT_EQ(items.button()->text(), "Get the latest update");
}

} // namespace
} // namespace qv::test

int main(int argc, char** argv) {
    // Widgets need a display and an application object, so this program has its own main and hands
    // the run to the helper.
    return qv::runTestsOnPrivateX(argc, argv);
}
