/*
 * Checks how the update manager reacts to the updater, to user actions and to a recording, which
 * the tests call a take. pauseForRecording() and resumeAfterRecording() mark its start and end; in
 * between, critical updates and installs are held back and automatic checks are off. The fake
 * updater counts the calls it receives, and its delegate and driver are used to send events the
 * other way. Events sent through the delegate reach the manager after drain(), while direct calls
 * on the manager act at once.
 */
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

class UpdateManagerTest : public ::testing::Test, public ManagerFixture {};

TEST_F(UpdateManagerTest, StartForcesAutomaticChecksOnAndCopiesTheUpdaterState) {
    // Scripted before make(), because creating the manager also starts the updater and copies its
    // state.
    updater->canCheck = false;
    updater->lastCheck = Date::fromUnix(1'700'000'000);
    auto manager = make();
    EXPECT_TRUE(updater->automaticChecks);
    EXPECT_FALSE(manager->canCheckForUpdates());
    EXPECT_EQ(manager->lastUpdateCheckDate().get(), Date::fromUnix(1'700'000'000));
    EXPECT_TRUE(logs.contains("[UpdateManager] automaticallyDownloadsUpdates: true"));
    EXPECT_TRUE(logs.contains("[UpdateManager] automaticallyChecksForUpdates: true"));
}

TEST_F(UpdateManagerTest, AFailedStartIsLoggedAndTheManagerStaysUsable) {
    // Set before make(), as the start takes place inside it.
    updater->startFailure = Error("SoftwareUpdater", 10, "No update feed is configured.");
    auto manager = make();
    EXPECT_TRUE(logs.contains(LogLevel::error, "QuorviaUpdate",
                              "[UpdateManager] Failed to start updater: No update feed is configured."));
    manager->downloadAndInstall();
    // A failed start does not block later requests: the user's check still reaches the updater.
    EXPECT_EQ(updater->userChecks, 1);
}

TEST_F(UpdateManagerTest, ACriticalUpdateFoundDuringATakeIsShownOnceWhenTheTakeEnds) {
    auto manager = make();
    manager->pauseForRecording();
    updater->delegate->didFindValidUpdate(item("2.0", true));
    drain();
    EXPECT_FALSE(manager->isCriticalUpdate().get());
    EXPECT_EQ(criticalPosts, 0);
    // The version is held apart from the visible state, so nothing on screen changes while the
    // take runs.
    EXPECT_EQ(manager->pendingCriticalUpdateVersion(), "2.0");

    // A later critical release during the same take replaces the held one.
    updater->delegate->didFindValidUpdate(item("2.1", true));
    drain();
    manager->resumeAfterRecording();
    EXPECT_TRUE(manager->isCriticalUpdate().get());
    EXPECT_EQ(manager->criticalUpdateVersion().get(), "2.1");
    EXPECT_FALSE(manager->pendingCriticalUpdateVersion());
    // Two releases were found but only one version can be held, so 2.0 is never announced and a
    // single post carries 2.1.
    EXPECT_EQ(criticalPosts, 1);
    EXPECT_TRUE(logs.contains("[UpdateManager] 🚨 Showing deferred critical update: 2.1"));
}

TEST_F(UpdateManagerTest, TheSameCriticalVersionIsShownOnlyOnce) {
    auto manager = make();
    manager->handleCriticalUpdate("2.0");
    // The repeat is recognised by its version, which is still on show from the first call.
    manager->handleCriticalUpdate("2.0");
    EXPECT_EQ(criticalPosts, 1);
    EXPECT_TRUE(
        logs.contains("[UpdateManager] 🚨 Critical update 2.0 already being shown - ignoring duplicate"));

    // Held during a take while the same version is on screen: cleared without a second post.
    manager->pauseForRecording();
    manager->handleCriticalUpdate("2.0");
    EXPECT_FALSE(manager->pendingCriticalUpdateVersion());
    manager->resumeAfterRecording();
    EXPECT_EQ(criticalPosts, 1);
}

TEST_F(UpdateManagerTest, AutomaticChecksPauseForATakeAndComeBackAfterIt) {
    auto manager = make();
    manager->pauseForRecording();
    EXPECT_FALSE(updater->automaticChecks);
    // A take going live again before it ended must not save the paused setting as the user's.
    manager->pauseForRecording();
    // One resume ends both pauses: pausing is a state, not a count.
    manager->resumeAfterRecording();
    EXPECT_TRUE(updater->automaticChecks);
    EXPECT_TRUE(manager->wasAutomaticallyCheckingForUpdates());
}

TEST_F(UpdateManagerTest, ChecksOffBeforeATakeStayOffAndAResumeWithoutAPauseChangesNothing) {
    auto manager = make();
    manager->resumeAfterRecording();
    EXPECT_TRUE(updater->automaticChecks);
    // The setting would read true either way, so the absent log line is what shows that the resume
    // did nothing.
    EXPECT_FALSE(logs.contains("[UpdateManager] ▶️ Resumed automatic update checks after recording"));

    // Starting the manager forced checks on, so they are switched off afterwards; the pause then
    // has to save what the updater says now.
    updater->automaticChecks = false;
    manager->pauseForRecording();
    manager->resumeAfterRecording();
    EXPECT_FALSE(updater->automaticChecks);
}

TEST_F(UpdateManagerTest, InstallPressedDuringATakeWaitsForTheTakeToEnd) {
    auto manager = make();
    int installs = 0;
    updater->driver->showReadyToInstallAndRelaunch(
        [&](UpdateChoice choice) { installs += choice == UpdateChoice::install; });
    manager->pauseForRecording();
    manager->installUpdate();
    EXPECT_EQ(installs, 0);
    // The press is remembered and the updater's question stays open, so the resume can answer it
    // without a second press.
    EXPECT_TRUE(manager->isInstallDeferred());
    manager->resumeAfterRecording();
    EXPECT_EQ(installs, 1);
}

TEST_F(UpdateManagerTest, SettingTheSameChannelStillStoresResetsAndChecksAfterATenthOfASecond) {
    auto manager = make();
    // Through the interface the settings' beta switch holds.
    UpdateState& state = *manager;
    // Release is already the channel when none is stored, so this shows that an unchanged value is
    // not skipped.
    state.setUpdateChannel("release");
    EXPECT_EQ(defaults->stringValue("updateChannel"), "release");
    EXPECT_TRUE(logs.contains("Update channel changed to: release"));
    EXPECT_EQ(updater->cycleResets, 1);
    // The two steps bracket the delay: at 99 ms no check has run, and 1 ms later, at 100 ms, there
    // is exactly one. The drain after each step runs whatever has come due.
    clock.advance(std::chrono::milliseconds(99));
    drain();
    EXPECT_EQ(updater->backgroundChecks, 0);
    clock.advance(std::chrono::milliseconds(1));
    drain();
    EXPECT_EQ(updater->backgroundChecks, 1);
    EXPECT_EQ(updater->delegate->allowedChannels(), (std::set<std::string>{"release"}));
}

TEST_F(UpdateManagerTest, ADismissedUpdateStillInstallsOnQuit) {
    auto manager = make();
    int installs = 0;
    manager->handleCriticalUpdate("2.0");
    updater->driver->showReadyToInstallAndRelaunch([&](UpdateChoice) { ++installs; });
    // Dismissing clears what is shown but leaves the updater's question unanswered, which is what
    // installOnQuit() uses below.
    manager->dismissUpdate();
    EXPECT_FALSE(manager->isCriticalUpdate().get());
    EXPECT_FALSE(manager->criticalUpdateVersion().get());
    manager->installOnQuit();
    // Quitting both marks the updater as terminating and answers the held question once.
    EXPECT_TRUE(updater->terminating);
    EXPECT_EQ(installs, 1);
}

TEST_F(UpdateManagerTest, DownloadAndInstallStartsAUserCheck) {
    auto manager = make();
    manager->downloadAndInstall();
    // With nothing ready to install, the request becomes a check started by the user.
    EXPECT_EQ(updater->userChecks, 1);
    EXPECT_TRUE(logs.contains("[UpdateManager] 🚀 Download and install requested"));
}

} // namespace
} // namespace qv::test
