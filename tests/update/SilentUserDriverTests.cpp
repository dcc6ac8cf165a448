/*
 * Plays the updater's part by calling the user driver's callbacks directly, then checks the
 * alerts, logs, manager state and reply closures that result. Each case starts with make(), which
 * builds the manager and leaves its driver in the fake updater. Work handed to the main executor
 * waits for drain(), so a check before it and one after it tell an immediate effect from a
 * deferred one.
 */
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

class SilentUserDriverTest : public ::testing::Test, public ManagerFixture {};

TEST_F(SilentUserDriverTest, AUserCheckThatFindsNothingShowsOneAlertAndAcknowledgesAfterOk) {
    auto manager = make();
    int acknowledged = 0;
    updater->driver->showUpdateNotFound(Error("SoftwareUpdater", 0), [&] { ++acknowledged; });
    // The alert is put on the executor, not shown inside the callback, so nothing is visible until
    // drain().
    EXPECT_EQ(alerts.shown().size(), 0u);
    drain();
    ASSERT_EQ(alerts.shown().size(), 1u);
    const Alert alert = alerts.shown()[0].alert;
    EXPECT_EQ(alert.messageText, "You're up to date");
    EXPECT_EQ(alert.informativeText, "Quorvia is running the latest available version.");
    EXPECT_EQ(alert.buttons, std::vector<std::string>{"OK"});
    // Showing the alert is not enough: the updater's closure runs only once the user has answered.
    EXPECT_EQ(acknowledged, 0);
    EXPECT_TRUE(alerts.answer("OK"));
    EXPECT_EQ(acknowledged, 1);
}

TEST_F(SilentUserDriverTest, AnUpdaterErrorIsLoggedAndAcknowledgedWithoutAnAlert) {
    auto manager = make();
    int acknowledged = 0;
    updater->driver->showUpdaterError(Error("SoftwareUpdater", 4, "bad signature"), [&] { ++acknowledged; });
    drain();
    EXPECT_EQ(acknowledged, 1);
    EXPECT_EQ(alerts.shown().size(), 0u);
    EXPECT_TRUE(logs.contains(LogLevel::error, "QuorviaSilentDriver",
                              "[SilentUserDriver] Updater error: bad signature"));
}

TEST_F(SilentUserDriverTest, EachReadyToInstallQuestionIsAnsweredOnce) {
    auto manager = make();
    auto& driver = manager->silentUserDriver();
    int first = 0;
    int second = 0;
    driver.showReadyToInstallAndRelaunch([&](UpdateChoice) { ++first; });
    // A new question replaces the one still held, and the first reply is dropped without being
    // called.
    driver.showReadyToInstallAndRelaunch([&](UpdateChoice) { ++second; });
    EXPECT_TRUE(driver.isReadyToInstall().get());
    driver.installNow();
    // The first call used up the reply, so this one and installOnQuit() find nothing to answer and
    // second stays at 1.
    driver.installNow();
    driver.installOnQuit();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    // installNow() logs even with no reply left, and installOnQuit() does not write this line: two
    // presses, two lines.
    EXPECT_EQ(logs.count("[SilentUserDriver] 🚀 Install triggered by user"), 2u);

    // A question the updater withdrew is not answered later.
    int third = 0;
    driver.showReadyToInstallAndRelaunch([&](UpdateChoice) { ++third; });
    driver.dismissUpdateInstallation();
    EXPECT_FALSE(driver.isReadyToInstall().get());
    driver.installNow();
    driver.installOnQuit();
    EXPECT_EQ(third, 0);
}

TEST_F(SilentUserDriverTest, QuittingWithNothingReadyDoesNothingAndLogsNothing) {
    auto manager = make();
    // Starting the manager writes log lines of its own, so they are cleared before counting.
    logs.clear();
    manager->installOnQuit();
    EXPECT_EQ(logs.size(), 0u);
}

TEST_F(SilentUserDriverTest, TheDownloadStateReachesTheManagerAfterTheCallbackAndNotAfterItIsGone) {
    auto manager = make();
    // This copy keeps the driver alive after the updater and the test let go of theirs below.
    auto driver = updater->driver;
    driver->showDownloadInitiated([] {});
    EXPECT_FALSE(manager->isDownloading().get());
    drain();
    EXPECT_TRUE(manager->isDownloading().get());
    driver->showDownloadDidStartExtractingUpdate();
    drain();
    EXPECT_FALSE(manager->isDownloading().get());

    // All other holders go, so the last call reaches a driver whose manager no longer exists; it
    // must still log and must not touch the manager.
    updater->driver.reset();
    updater->delegate.reset();
    manager.reset();
    driver->showDownloadInitiated([] {});
    drain();
    EXPECT_TRUE(logs.contains("[SilentUserDriver] Download initiated"));
}

TEST_F(SilentUserDriverTest, InstallingWhileRunningAsksToTerminateAndInstalledClearsTheReadyState) {
    auto manager = make();
    auto& driver = manager->silentUserDriver();
    driver.showReadyToInstallAndRelaunch([](UpdateChoice) {});
    int retries = 0;
    driver.showInstallingUpdate(false, [&] { ++retries; });
    // Only the call with false, where the app is still running, uses the retry closure, so two
    // calls give one retry.
    driver.showInstallingUpdate(true, [&] { ++retries; });
    EXPECT_EQ(retries, 1);
    int acknowledged = 0;
    driver.showUpdateInstalledAndRelaunched(true, [&] { ++acknowledged; });
    EXPECT_FALSE(driver.isReadyToInstall().get());
    EXPECT_EQ(acknowledged, 1);
    EXPECT_TRUE(logs.contains("[SilentUserDriver] Installing update (app terminated: false)"));
    EXPECT_TRUE(logs.contains("[SilentUserDriver] Update installed (relaunched: true)"));
}

} // namespace
} // namespace qv::test
