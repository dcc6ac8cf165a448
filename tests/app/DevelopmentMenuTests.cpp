/*
 * Exercises the menu block reserved for development builds, from the identifier check that enables
 * it to the commands its rows run. The first tests call pure functions: a flag and the stored
 * defaults go in, a list of items comes out, and titles are compared as text. The fixture then
 * builds a command runner over in-memory defaults, scripted alerts and recording callbacks.
 * Defaults join the two halves: a command writes a choice there, and the next menu built from the
 * same defaults shows the check mark. Alerts appear only when the manual executor is run, so a
 * test scripts the answer first, runs the command, and then drains the executor.
 */
#include "app/BuildIdentity.h"
#include "app/DevelopmentMenu.h"
#include "core/foundation/DebugSim.h"
#include "platform/async/ManualExecutor.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Dividers become "---" whatever their title holds, so one comparison of string lists checks the
// rows, their order and where the dividers stand.
std::vector<std::string> titles(const std::vector<DevelopmentMenuItem>& items) {
    std::vector<std::string> result;
    for (const auto& item : items) {
        result.push_back(item.kind == DevelopmentMenuItem::Kind::divider ? "---" : item.title);
    }
    return result;
}

// Returns a reference into the caller's vector, so that vector must outlive its use; a menu passed
// as a temporary would leave the reference dangling. The first item with the title wins, and a
// missing title throws, which fails the test at once instead of indexing into nothing.
const DevelopmentMenuItem& submenu(const std::vector<DevelopmentMenuItem>& items, const std::string& title) {
    for (const auto& item : items) {
        if (item.title == title) {
            return item;
        }
    }
    throw std::runtime_error("no submenu " + title);
}

TEST(DevelopmentMenuTests, TheBuildIdentityIsTheCompiledBundleIdentifierLowercased) {
    EXPECT_TRUE(isDevelopmentBundleId("build.tarsel.quorvia.dev"));
    EXPECT_TRUE(isDevelopmentBundleId("Build.Tarsel.Quorvia.DEV"));
    EXPECT_FALSE(isDevelopmentBundleId("build.tarsel.quorvia"));
    // An identifier that merely ends in the right text is refused, so a suffix match would not do.
    // The comparison has to cover the whole string, with letter case ignored.
    EXPECT_FALSE(isDevelopmentBundleId("evil.build.tarsel.quorvia.dev"));
    EXPECT_FALSE(isDevelopmentBundleId(""));
    // Evaluated while compiling, so the check has to remain usable in constant expressions. If the
    // constant and the function disagree about the compiled identifier, the test program does not
    // build.
    static_assert(kIsDevelopmentBuild == isDevelopmentBundleId(QV_COMPILED_BUNDLE_ID));
}

TEST(DevelopmentMenuTests, OnlyTheDevelopmentBuildHasTheBlock) {
    auto defaults = UserDefaults::inMemory();
    EXPECT_TRUE(developmentMenu(false, *defaults).empty());
    EXPECT_EQ(titles(developmentMenu(true, *defaults)),
              (std::vector<std::string>{
                  "---", "Show Widget Auth Warning (Debug)", "Throw to Auth Screen (Debug)",
                  "Show Pre-Flight Disk Warning (Debug)", "Show Recording Failure Alert (Debug)", "---",
                  "Simulate Slow Start (Debug)", "Slow Start Delay (Debug)"}));
}

TEST(DevelopmentMenuTests, TheSlowStartChoicesAreMarkedFromTheStoredValues) {
    struct Row {
        std::optional<std::string> stream;
        std::optional<double> seconds;
        std::vector<std::string> streams;
        std::vector<std::string> delays;
    };
    const std::vector<std::string> plainStreams{"Off", "Camera", "Screen", "Microphone", "System Audio"};
    const std::vector<std::string> plainDelays{"2s", "5s", "8s", "12s", "15s", "20s", "35s"};
    // With nothing stored, "Off" and "15s" carry the mark. In the second row the stored "audio"
    // marks the row titled "Microphone", so stored values and titles are separate vocabularies. In
    // the last, 12.5 is not rounded to the 12s choice.
    const Row rows[] = {
        {std::nullopt,
         std::nullopt,
         {"\u2713 Off", "Camera", "Screen", "Microphone", "System Audio"},
         {"2s", "5s", "8s", "12s", "\u2713 15s", "20s", "35s"}},
        {"audio",
         12.0,
         {"Off", "Camera", "Screen", "\u2713 Microphone", "System Audio"},
         {"2s", "5s", "8s", "\u2713 12s", "15s", "20s", "35s"}},
        // Values outside the choices mark nothing.
        {"webcam", 12.5, plainStreams, plainDelays},
    };
    for (const auto& row : rows) {
        // New defaults for each row keep one row's values from reaching the next, and an empty
        // optional leaves its key unset instead of storing a blank.
        auto defaults = UserDefaults::inMemory();
        if (row.stream) {
            defaults->set(DebugSim::streamDefaultsKey, *row.stream);
        }
        if (row.seconds) {
            defaults->set(DebugSim::secondsDefaultsKey, *row.seconds);
        }
        // Held in a local because submenu() hands back references into it.
        const auto menu = developmentMenu(true, *defaults);
        EXPECT_EQ(titles(submenu(menu, "Simulate Slow Start (Debug)").items), row.streams);
        EXPECT_EQ(titles(submenu(menu, "Slow Start Delay (Debug)").items), row.delays);
    }
}

class DevelopmentCommandsTests : public ::testing::Test {
protected:
    // The dependencies point at fixture members and the callbacks capture the fixture, so the
    // returned object must not outlive the test. Because the callbacks read those members when
    // they are called, a test may change signOutFailure after make() and the next sign-out sees
    // it.
    DevelopmentCommands make() {
        DevelopmentCommands::Dependencies deps;
        deps.mainExecutor = &executor;
        deps.defaults = defaults.get();
        deps.alerts = &alerts;
        deps.authDataSource = signIn;
        deps.openURL = [this](const std::string& url) {
            opened.push_back(url);
        };
        deps.storeInvalidToken = [this] {
            calls.push_back("storeInvalidToken");
        };
        deps.signOut = [this] {
            calls.push_back("signOut");
            return signOutFailure;
        };
        return DevelopmentCommands(deps);
    }

    ManualExecutor executor;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    ScriptedAlertPresenter alerts;
    std::shared_ptr<testing::FakeSignIn> signIn = std::make_shared<testing::FakeSignIn>(true);
    std::vector<std::string> opened;
    std::vector<std::string> calls;
    std::optional<Error> signOutFailure;
};

TEST_F(DevelopmentCommandsTests, ChoosingASlowStartEntryStoresItAndTheMenuMarksIt) {
    auto commands = make();
    // A choice travels as one string, the prefix followed by the value. "screen" is stored as
    // text, while "35" is read back as the number 35.0.
    commands.run(std::string(DevelopmentCommands::kSlowStartStreamPrefix) + "screen");
    commands.run(std::string(DevelopmentCommands::kSlowStartSecondsPrefix) + "35");
    EXPECT_EQ(defaults->stringValue(DebugSim::streamDefaultsKey), "screen");
    EXPECT_EQ(defaults->doubleValue(DebugSim::secondsDefaultsKey), 35.0);
    const auto menu = developmentMenu(true, *defaults);
    // Positions count from zero without dividers: Off 0, Camera 1, Screen 2, and 2s 0 up to 35s 6.
    EXPECT_EQ(submenu(menu, "Simulate Slow Start (Debug)").items[2].title, "\u2713 Screen");
    EXPECT_EQ(submenu(menu, "Slow Start Delay (Debug)").items[6].title, "\u2713 35s");
}

TEST_F(DevelopmentCommandsTests, ThrowToAuthScreenSignsOutAndClearsTheSignedInFlag) {
    auto commands = make();
    commands.run(DevelopmentCommands::kThrowToAuthScreen);
    EXPECT_EQ(calls, std::vector<std::string>{"signOut"});
    // Read before the executor runs, which shows that the flag is cleared inside run() itself and
    // does not wait for a later turn.
    EXPECT_FALSE(signIn->isAuthenticated().get());
    executor.runUntilIdle();
    EXPECT_TRUE(alerts.shown().empty());

    // The keyring kept the sign-in: signed out here all the same, and the user is told.
    signIn->isAuthenticated().set(true);
    // The commands object made above is reused: its signOut callback returns this error from now
    // on. The flag was set back to true first, otherwise the check below would pass on the value
    // left by the first run.
    signOutFailure = Error("SecretStore", -25308, "locked");
    alerts.script("OK");
    commands.run(DevelopmentCommands::kThrowToAuthScreen);
    EXPECT_FALSE(signIn->isAuthenticated().get());
    executor.runUntilIdle();
    ASSERT_EQ(alerts.shown().size(), 1u);
    EXPECT_EQ(alerts.shown()[0].alert.messageText, "Could not sign out completely");
}

TEST_F(DevelopmentCommandsTests, TheAlertsOpenTheHelpArticleOnlyOnLearnMore) {
    struct Row {
        const char* command;
        std::string answer;
        bool opens;
    };
    const Row rows[] = {
        {DevelopmentCommands::kDiskWarning, "Learn More", true},
        {DevelopmentCommands::kDiskWarning, "Continue Anyway", false},
        {DevelopmentCommands::kDiskWarning, "Cancel", false},
        {DevelopmentCommands::kRecordingFailure, "Learn More", true},
        {DevelopmentCommands::kRecordingFailure, "OK", false},
    };
    for (const auto& row : rows) {
        // The fixture keeps its list of opened addresses across rows, so without clearing it a
        // "Learn More" row would add to the count of the rows after it.
        opened.clear();
        auto commands = make();
        alerts.script(row.answer);
        commands.run(row.command);
        executor.runUntilIdle();
        EXPECT_EQ(opened.size(), row.opens ? 1u : 0u) << row.command << " " << row.answer;
        // The presenter is shared by the rows and its record grows, so back() is the alert this
        // row raised.
        EXPECT_EQ(alerts.shown().back().alert.style, Alert::Style::critical);
    }
    EXPECT_EQ(alerts.shown()[0].alert.messageText, "Recording Warning");
    EXPECT_EQ(alerts.shown()[0].alert.buttons,
              (std::vector<std::string>{"Continue Anyway", "Cancel", "Learn More"}));
    // Index 3 is the fourth row, the first that raises the recording failure; indexes 0 to 2
    // belong to the three disk warning rows.
    EXPECT_EQ(alerts.shown()[3].alert.messageText, "Oh no! Recording Stopped!");
    EXPECT_EQ(alerts.shown()[3].alert.buttons, (std::vector<std::string>{"OK", "Learn More"}));
}

} // namespace
} // namespace qv
