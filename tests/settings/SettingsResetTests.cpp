/*
 * Runs clearAppState against hooks that record each step by name, so the tests can compare the
 * whole order of a reset. ResetWorld owns the recording, a manual executor and a manual clock;
 * run() pumps them until the exit hook stores a status. The expected order is token, uploads,
 * privacy permissions with the preferences already gone, an alert if something failed,
 * termination, then exit. The permission hook runs on a pool thread, so the wait for it takes real
 * time while the settle delay takes only manual time.
 */
#include "settings/SettingsReset.h"

#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/Error.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

/// The reset over recording hooks; the process exit is recorded, not taken.
struct ResetWorld {
    ManualExecutor main;
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    std::vector<std::string> steps;
    bool tokenFails = false;
    bool queueFails = false;
    // Stays empty until the exit hook runs, so comparing it with 0 also fails when the reset never
    // got that far.
    std::optional<int> exitStatus;
    std::vector<std::string> alerts;
    std::mutex stepsMutex; // the permission reset notes its step from a pool thread

    // The hooks capture this and hold raw pointers to the clock and the store, so the world must
    // outlive the reset that uses them.
    SettingsResetSteps hooks() {
        SettingsResetSteps s;
        s.clearToken = [this]() -> Task<void> {
            steps.push_back("clearToken");
            // Thrown inside the coroutine, so the failure reaches clearAppState when it awaits the
            // task.
            if (tokenFails) {
                throw Error("APIService.KeychainError", 3, "The keyring is locked");
            }
            co_return;
        };
        s.deleteAllUploads = [this]() -> Task<void> {
            steps.push_back("deleteAll");
            if (queueFails) {
                throw Error("SQLiteService", 5, "database is locked");
            }
            co_return;
        };
        s.defaults = defaults.get();
        s.bundleIdentifier = "build.tarsel.quorvia";
        // The suffix records whether the store was already empty at this moment, which puts the
        // order of the two steps into the step's name.
        s.resetPrivacyPermissions = [this](const std::string& identifier) {
            std::lock_guard lock(stepsMutex);
            steps.push_back("privacy " + identifier +
                            (defaults->keys().empty() ? " (preferences gone)" : ""));
        };
        s.clock = &clock;
        s.showFailure = [this](std::string title, std::string detail) -> Task<void> {
            steps.push_back("alert");
            alerts.push_back(title + "\n" + detail);
            co_return;
        };
        // Leaves a key behind on purpose: the store can be empty at the end only if the reset
        // clears it again after termination.
        s.terminate = [this]() -> Task<void> {
            steps.push_back("terminate");
            // Termination work that writes a preference (a window's frame, the updater).
            defaults->set("NSWindow Frame settings", "0 0 700 525");
            co_return;
        };
        s.exit = [this](int status) {
            steps.push_back("exit");
            exitStatus = status;
        };
        return s;
    }

    // Seeds two preferences so that there is something to remove, then pumps the reset. The loop
    // gives up after 2000 turns of at least 1 ms each, so a stuck reset fails the test rather than
    // hanging it.
    void run() {
        defaults->set("countIn", 5);
        defaults->set("hideDock", true);
        detach(main, clearAppState(hooks(), QuorviaLogger("SettingsView")));
        for (int turn = 0; turn < 2000 && !exitStatus; ++turn) {
            main.runUntilIdle();
            bool privacyDone;
            {
                // The pool thread may be appending to steps while this search reads it.
                std::lock_guard lock(stepsMutex);
                privacyDone = std::find(steps.begin(), steps.end(),
                                        "privacy build.tarsel.quorvia (preferences gone)") != steps.end();
            }
            // Time stands still until the permission step is recorded. Otherwise the turns spent
            // waiting for the pool thread would advance the clock and could pass for the
            // one-second settle delay; from here ten turns of 100 ms cover it.
            if (privacyDone) {
                clock.advance(100ms);
            }
            std::this_thread::sleep_for(1ms); // the permission reset runs on a pool thread
        }
    }
};

TEST(SettingsResetTest, ACleanResetLogsNothingAndQuitsWithoutAskingAfterTheSettleDelay) {
    LogCapture logs;
    ResetWorld world;
    const auto start = world.clock.continuousNow();
    world.run();
    ASSERT_EQ(world.exitStatus, 0);
    // Measured on the manual clock, so the full second is checked without being waited for.
    EXPECT_GE(world.clock.continuousNow() - start, 1s);
    EXPECT_EQ(world.steps, (std::vector<std::string>{"clearToken", "deleteAll",
                                                     "privacy build.tarsel.quorvia (preferences gone)",
                                                     "terminate", "exit"}));
    EXPECT_TRUE(world.alerts.empty());
    EXPECT_TRUE(logs.lines("SettingsView").empty());
    EXPECT_TRUE(world.defaults->keys().empty()) << "what termination wrote is removed before the exit";
}

// A failed sign-out skips the uploads step, while a failed queue step does not hold back anything
// after it. Either way the preferences are emptied, exactly one alert is shown before termination,
// and the exit status is still 0.
TEST(SettingsResetTest, AFailedStepIsLoggedAsAnErrorAndShownBeforeTheProgramQuits) {
    struct Case {
        bool tokenFails, queueFails;
        std::vector<std::string> steps;
        std::string error;
        std::string shown;
    };
    const std::vector<Case> cases = {
        // Still signed in: the uploads stay queued.
        {true,
         false,
         {"clearToken", "privacy build.tarsel.quorvia (preferences gone)", "alert", "terminate", "exit"},
         "[SettingsView] clear failed The keyring is locked",
         "Signing out: The keyring is locked"},
        {false,
         true,
         {"clearToken", "deleteAll", "privacy build.tarsel.quorvia (preferences gone)", "alert", "terminate",
          "exit"},
         "[SettingsView] clear failed database is locked",
         "Emptying the upload queue: database is locked"},
    };
    for (const Case& c : cases) {
        LogCapture logs;
        ResetWorld world;
        world.tokenFails = c.tokenFails;
        world.queueFails = c.queueFails;
        world.run();
        ASSERT_EQ(world.exitStatus, 0);
        EXPECT_EQ(world.steps, c.steps);
        EXPECT_TRUE(logs.contains(LogLevel::error, "SettingsView", c.error)) << c.error;
        ASSERT_EQ(world.alerts.size(), 1u);
        EXPECT_NE(world.alerts[0].find(kResetFailedTitle), std::string::npos);
        EXPECT_NE(world.alerts[0].find(c.shown), std::string::npos) << world.alerts[0];
        EXPECT_TRUE(world.defaults->keys().empty());
    }
}

// Pumps by hand instead of calling run(), which advances the clock only after seeing the privacy
// step, and that step must not happen here. No pool thread is awaited, so every turn can move the
// clock without sleeping.
TEST(SettingsResetTest, WithoutABundleIdentifierNoPermissionsAreResetAndTheProgramStillQuits) {
    ResetWorld world;
    SettingsResetSteps steps = world.hooks();
    steps.bundleIdentifier.reset();
    detach(world.main, clearAppState(std::move(steps), QuorviaLogger("SettingsView")));
    for (int turn = 0; turn < 200 && !world.exitStatus; ++turn) {
        world.main.runUntilIdle();
        world.clock.advance(100ms);
    }
    EXPECT_EQ(world.exitStatus, 0);
    EXPECT_EQ(world.steps, (std::vector<std::string>{"clearToken", "deleteAll", "terminate", "exit"}));
}

} // namespace
} // namespace qv
