/*
 * Drives the advanced settings page through real clicks and checks what reaches its surroundings:
 * the update manager, stored defaults, the taskbar, opened URLs, the autostart folder, the log and
 * alerts. Each test builds its own SettingsWorld and hands its environment to the view. Some
 * effects of a click are queued, so tests call world.main.runUntilIdle() before looking at them.
 * The login tests also redirect the configuration folder, and do so before the world and the view
 * exist.
 */
#include "settings/AdvancedView.h"

#include "SettingsTestSupport.h"
#include "coreui/Environment.h"
#include "coreui/UpdateState.h"
#include "platform/base/AtomicFile.h"
#include "platform/desktop/LoginItem.h"
#include "settings/SettingsPage.h"
#include "support/LogCapture.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv {
namespace {

using namespace settings_test;
namespace fs = std::filesystem;

// Stands in for the update manager and keeps each channel it is given, in call order. The install
// and download calls do nothing.
class RecordingUpdates final : public UpdateState {
public:
    // The four boolean getters share one flag, so a change through one would show in all of them;
    // it starts false.
    Observable<bool>& isUpdateAvailable() override { return flag_; }
    Observable<bool>& isCriticalUpdate() override { return flag_; }
    Observable<bool>& isDownloading() override { return flag_; }
    Observable<bool>& isReadyToInstall() override { return flag_; }
    Observable<std::optional<Date>>& lastUpdateCheckDate() override { return date_; }
    void installUpdate() override {}
    void downloadAndInstall() override {}
    void installOnQuit() override {}
    void setUpdateChannel(const std::string& channel) override { channels.push_back(channel); }
    std::vector<std::string> channels;

private:
    Observable<bool> flag_{false};
    Observable<std::optional<Date>> date_;
};

/// $XDG_CONFIG_HOME points into a temporary folder for a scope, so the real autostart entry lands there.
class ScopedConfigHome {
public:
    ScopedConfigHome() {
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) {
            previous_ = value;
        }
        // dir_ is already constructed when this body runs, so its path is usable. The final 1
        // overwrites an existing value, which setenv would otherwise keep.
        setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    }
    // Runs before dir_ is destroyed, so the variable stops naming the temporary folder first.
    ~ScopedConfigHome() {
        if (previous_) {
            setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }
    fs::path autostart() const { return dir_ / "autostart"; }

private:
    TempDir dir_{"qv-config"};
    // Empty means the variable was not set at all, which is restored by unsetting it, not by
    // setting an empty string.
    std::optional<std::string> previous_;
};

TEST(AdvancedViewTest, TheBetaSwitchTellsTheUpdateManagerAndTheDockSwitchTheTaskbar) {
    SettingsWorld world;
    world.defaults->set("updateChannel", "beta");
    auto updates = std::make_shared<RecordingUpdates>();
    AdvancedView view(world.environment());
    setEnvironment<UpdateManagerKey>(&view, updates);
    view.show();
    settleEvents();
    EXPECT_TRUE(view.betaToggle()->isChecked());
    EXPECT_TRUE(updates->channels.empty()) << "nothing runs for the value the page starts with";

    // The switch starts on because the stored channel is "beta": the first click turns it off and
    // sends "release", the second sends "beta" again.
    click(view.betaToggle());
    click(view.betaToggle());
    EXPECT_EQ(updates->channels, (std::vector<std::string>{"release", "beta"}));
    EXPECT_EQ(world.defaults->object("updateChannel"), DefaultsValue("beta")) << "the page stores no channel";

    click(view.dockToggle());
    EXPECT_TRUE(world.taskbarHidden.empty()) << "applied after the current update";
    world.main.runUntilIdle();
    EXPECT_EQ(world.taskbarHidden, std::vector<bool>{true});
    EXPECT_EQ(world.defaults->object("hideDock"), DefaultsValue(true));

    click(view.ownWindowsToggle());
    EXPECT_EQ(world.defaults->object("includeOwnWindowsInCapture"), DefaultsValue(true));

    // Clicks go in index order, so the opened URLs must match the list in both order and number.
    for (std::size_t i = 0; i < 4; ++i) {
        click(view.manageButton(i));
    }
    EXPECT_EQ(world.opened, privacyPaneURLs());
}

TEST(AdvancedViewTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    ScopedConfigHome config;
    SettingsWorld world;
    AdvancedView view(world.environment());
    view.show();
    const fs::path entry = LoginItem::mainApp().file();
    // An assertion, so that the test stops before any click if the entry would land outside the
    // temporary folder.
    ASSERT_EQ(entry.parent_path(), config.autostart());
    EXPECT_FALSE(view.loginToggle()->isChecked());

    click(view.loginToggle());
    world.main.runUntilIdle();
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_NE(toString(readFile(entry)).find("Exec="), std::string::npos);
    // A page built later shows the entry's state, not a stored preference.
    EXPECT_TRUE(AdvancedView(world.environment()).loginToggle()->isChecked());
    EXPECT_FALSE(world.defaults->object("startAtLogin"));

    click(view.loginToggle());
    world.main.runUntilIdle();
    ASSERT_TRUE(!fs::exists(entry));
    EXPECT_FALSE(AdvancedView(world.environment()).loginToggle()->isChecked());
}

TEST(AdvancedViewTest, AFailedLoginItemChangeIsLoggedAndTheSwitchShowsTheRealState) {
    ScopedConfigHome config;
    // A file where the folder belongs: the entry cannot be written, whoever runs the test.
    fs::create_directories(config.autostart().parent_path());
    writeFileAtomically(config.autostart(), "not a folder");
    // In place before the click, so it is there when the failure is logged.
    LogCapture logs;
    SettingsWorld world;
    AdvancedView view(world.environment());
    view.show();

    click(view.loginToggle());
    EXPECT_TRUE(view.loginToggle()->isChecked()) << "until the change is tried";
    world.main.runUntilIdle();
    // Running the queue tried the registration; its failure turned the switch back off.
    ASSERT_TRUE(!view.loginToggle()->isChecked());
    EXPECT_FALSE(view.userSettings().startAtLogin.get());
    bool logged = false;
    for (const auto& line : logs.lines("SettingsView")) {
        // rfind with position 0 matches only at the start of the line, so the reason after the
        // colon may vary.
        logged = logged || (line.level == LogLevel::error &&
                            line.text.rfind("[SettingsView] login item registration failed: ", 0) == 0);
    }
    EXPECT_TRUE(logged);
}

TEST(AdvancedViewTest, TheResetAsksFirstAndCancelDoesNothing) {
    SettingsWorld world;
    world.defaults->set("countIn", 5);
    AdvancedView view(world.environment());
    view.show();
    // The answer is scripted before the click that raises the question.
    world.alerts.script("Cancel");
    click(view.resetButton());
    ASSERT_EQ(world.alerts.shown().size(), 1u);
    const Alert question = world.alerts.shown()[0].alert;
    EXPECT_EQ(question.messageText, kResetQuestion);
    EXPECT_EQ(question.informativeText, "");
    EXPECT_EQ(question.buttons, (std::vector<std::string>{"Confirm", "Cancel"}));
    // Drains queued work first, so a reset that was merely postponed would still show up in the
    // check below.
    world.main.runUntilIdle();
    EXPECT_EQ(world.defaults->object("countIn"), DefaultsValue(5));
}

} // namespace
} // namespace qv
