// The whole program as a person meets it, through the real process on a private desktop against the local
// backend: the first run (sign-in through the website, the permission screen), a display take with the
// microphone, paused and resumed, its share link and the uploads window, a shortcut recorded in the settings
// window starting the next take, and a quit with that take's parts still pending, after which the next launch
// uploads everything. Each step is kept as a screenshot in the build folder (artefacts/journey).

#include "authentication/AuthenticationView.h"
#include "permissions/PermissionRequestView.h"
#include "settings/PowerView.h"
#include "support/app/AppDriver.h"
#include "uploads/UploadsView.h"
#include "widget/menus/MainMenu.h"
#include "widget/menus/PanelMenu.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sys/wait.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

/// The person at the screen: where things are, and what to wait for before the next move.
class Person {
public:
    static constexpr const char* kLive = "[ProjectService] setRecording: isRecording=true uuid=";

    explicit Person(AppDriver& driver) : d_(driver) {}

    std::optional<AppWindow> widgetOfSize(int width, int height, std::chrono::milliseconds limit = 30s) {
        return d_.waitForWindow("Widget", limit,
                                [&](const AppWindow& w) { return w.width == width && w.height == height; });
    }

    void clickWidget(QPoint point) { ASSERT_TRUE(d_.clickIn("Widget", point.x(), point.y())) << "no widget"; }

    /// Opens the widget's main menu and clicks one of its rows.
    void chooseFromMenu(QPoint row) {
        clickWidget(RecordingWidgetViews::kMenuButtonCentre);
        // The menu panel is the program's only override-redirect window titled after it.
        const auto panel = d_.waitForWindow("quorvia", 10s, [](const AppWindow& w) {
            return w.overrideRedirect && w.height == MainMenu::kPanelHeight;
        });
        ASSERT_TRUE(panel) << "the main menu did not open";
        d_.clickIn(*panel, row.x(), row.y() + int(MenuPlacement::kVerticalPadding));
    }

    /// How many times the program has said a take went live.
    std::size_t takesLive() const { return occurrences(kLive); }

    /// Waits for the next take to go live, going on past the pre-flight warning a busy machine gets
    /// ("Continue Anyway" is its default button). Returns when the program said the take records.
    bool waitUntilLive(std::size_t takes) {
        return d_.waitFor(
            [&] {
                if (auto warning = d_.window("quorvia"); warning && !warning->overrideRedirect) {
                    d_.clickIn(*warning, 10, 10);
                    d_.pressKeys("Return");
                }
                return takesLive() > takes;
            },
            60s);
    }

    std::size_t occurrences(const std::string& text) const {
        const std::string output = d_.appOutput();
        std::size_t count = 0;
        for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    /// What a failure message shows: the windows on screen and the end of the program's output.
    std::string seen() const {
        std::string text = "windows:";
        for (const auto& w : d_.windows()) {
            text += " '" + w.title + "' " + std::to_string(w.width) + "x" + std::to_string(w.height) + ";";
        }
        const std::string output = d_.appOutput();
        return text + "\nthe program's output ends:\n" +
               output.substr(output.size() > 6000 ? output.size() - 6000 : 0);
    }

private:
    AppDriver& d_;
};

TEST(AppJourneyIntegrationTests,
     FirstRunToShareLinkThenAShortcutTakeAndAQuitWithPartsPendingThatTheNextLaunchUploads) {
    AppDriver driver;
    Person person(driver);

    // ---- first launch: the sign-in screen, through the website and the browser ----
    driver.launch();
    auto signIn = person.widgetOfSize(512, 512, 60s);
    ASSERT_TRUE(signIn) << driver.appOutput();
    ASSERT_TRUE(driver.waitForAppOutput("[AppDelegate] Launch finished"));
    driver.screenshot("sign-in");
    ASSERT_TRUE(driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}))
        << driver.browserLog() << driver.appOutput();
    EXPECT_TRUE(driver.waitForBrowserLog("handed the link to the app")) << driver.browserLog();

    // ---- the permission screen: both granted on this desktop; the person goes on ----
    const QSize permissions = PermissionRequestView::kSize;
    auto permissionScreen = person.widgetOfSize(permissions.width(), permissions.height());
    ASSERT_TRUE(permissionScreen) << driver.appOutput();
    driver.screenshot("permissions");
    driver.clickIn(*permissionScreen, PermissionRequestView::kContinueButtonCentre.x(),
                   PermissionRequestView::kContinueButtonCentre.y());

    // ---- the widget, idle ----
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << driver.appOutput();
    ASSERT_TRUE(driver.waitForAppOutput("[AudioController] Audio selected qv_microphone"))
        << driver.appOutput();
    driver.screenshot("widget");

    // ---- a display take with the microphone, paused and resumed ----
    const std::size_t livesBefore = person.takesLive();
    person.clickWidget(RecordingWidgetViews::kRecordButtonCentre);
    ASSERT_TRUE(driver.waitForWindow("QuorviaSelectionView", 20s)) << driver.appOutput();
    driver.screenshot("display-picker");
    driver.clickAt(960, 540);
    ASSERT_TRUE(person.waitUntilLive(livesBefore)) << driver.appOutput();
    const auto live = Clock::now();
    ASSERT_TRUE(person.widgetOfSize(240, 240)) << "the widget shows no recording controls\n" << person.seen();
    driver.screenshot("recording");
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(live, Clock::now()) >= 3; }, 10s));

    person.clickWidget(RecordingWidgetViews::kPauseButtonCentre);
    ASSERT_TRUE(driver.waitForAppOutput("[RecordingController] Pause requested", 10s));
    const auto paused = Clock::now();
    driver.screenshot("paused");
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(paused, Clock::now()) >= 2; }, 10s));
    person.clickWidget(RecordingWidgetViews::kPauseButtonCentre);
    ASSERT_TRUE(driver.waitForAppOutput("[RecordingController] Resume requested", 10s));
    const auto resumed = Clock::now();
    driver.screenshot("resumed");
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(resumed, Clock::now()) >= 3; }, 10s));

    const auto stopClicked = Clock::now();
    person.clickWidget(RecordingWidgetViews::kStopButtonCentre);
    ASSERT_TRUE(driver.waitForAppOutput("[RecordingController] Stop requested", 10s));
    const auto stopped = Clock::now();
    // Live from the moment the program said so (seen up to a poll late) to the stop (asked for between the
    // click and its log line), less the pause (likewise).
    const double liveLeast = secondsBetween(live, stopClicked) - secondsBetween(paused, resumed) - 0.5;
    const double liveMost = secondsBetween(live, stopped) - secondsBetween(paused, resumed) + 1.0;

    // ---- the share link opened, the take uploaded whole ----
    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 120s)) << driver.appOutput();
    const CompletedRecording first = driver.completedRecordings().front();
    EXPECT_TRUE(
        driver.waitForBrowserLog("opening " + driver.websiteEndpoint() + "/new-upload/" + first.shareId))
        << driver.browserLog();
    driver.screenshot("share-link-opened");
    const RecordingCheck firstCheck = driver.checkRecording(first, liveLeast, liveMost);
    EXPECT_TRUE(firstCheck.passed) << firstCheck.report;

    // ---- the uploads window lists it as completed ----
    // The widget closes after a take; the person opens the program again from the desktop.
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget")) << person.seen();
    ASSERT_TRUE(driver.reopen());
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "the widget did not come back\n" << person.seen();
    person.chooseFromMenu(MainMenu::kUploadManagementRowCentre);
    auto uploads = driver.waitForWindow("Uploads");
    ASSERT_TRUE(uploads) << driver.appOutput();
    driver.clickIn(*uploads, UploadsView::kCompletedTabCentre.x(), UploadsView::kCompletedTabCentre.y());
    driver.screenshot("uploads-completed");

    // ---- a shortcut recorded in the settings window starts the next take ----
    // The widget steps back while another window of the program is in front: the person brings it forward.
    ASSERT_TRUE(driver.reopen());
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "the widget did not come back\n" << person.seen();
    person.chooseFromMenu(MainMenu::kSettingsRowCentre);
    auto settings = driver.waitForWindow("Settings");
    ASSERT_TRUE(settings) << driver.appOutput();
    // The program keeps a recorded shortcut in its settings file; a window still settling may miss the first
    // clicks, so the person tries again until it is kept.
    const auto settingsFile = driver.configFolder() / "Quorvia" / (driver.bundleIdentifier() + ".json");
    const auto recorded = [&] {
        std::ifstream in(settingsFile);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("KeyboardShortcuts_toggleRecordInstant") != std::string::npos;
    };
    for (int attempt = 0; attempt < 3 && !recorded(); ++attempt) {
        driver.clickIn(*settings, PowerView::kShortcutsTabCentre.x(), PowerView::kShortcutsTabCentre.y());
        driver.clickIn(*settings, PowerView::kQuickRecordDisplayRecorderCentre.x(),
                       PowerView::kQuickRecordDisplayRecorderCentre.y());
        driver.pressKeys("ctrl+alt+q");
        driver.waitFor(recorded, 5s);
    }
    ASSERT_TRUE(recorded()) << "the shortcut was not kept in " << settingsFile << "\n" << person.seen();
    driver.screenshot("shortcut-recorded");

    // The settings window sent the widget away; the person brings it back and presses the new shortcut. Its
    // parts stay pending: storage holds every upload from now on.
    ASSERT_TRUE(driver.reopen());
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "the widget did not come back\n" << person.seen();
    driver.holdStorage();
    const std::size_t livesBeforeShortcut = person.takesLive();
    driver.pressKeys("ctrl+alt+q");
    ASSERT_TRUE(person.waitUntilLive(livesBeforeShortcut)) << driver.appOutput();
    const auto secondLive = Clock::now();
    ASSERT_TRUE(person.widgetOfSize(240, 240)) << "the widget shows no recording controls\n" << person.seen();
    driver.screenshot("shortcut-take");
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(secondLive, Clock::now()) >= 4; }, 10s));
    const auto secondStopClicked = Clock::now();
    person.clickWidget(RecordingWidgetViews::kStopButtonCentre);
    ASSERT_TRUE(
        driver.waitFor([&] { return person.occurrences("[RecordingController] Stop requested") >= 2; }, 10s));
    const auto secondStopped = Clock::now();
    ASSERT_TRUE(driver.waitFor([&] { return driver.heldUploads() > 0; }, 60s)) << "nothing was uploading";
    driver.screenshot("parts-pending");

    // ---- quit with the parts pending (as the session ends it), relaunch: everything uploads ----
    const auto status = driver.quit(60s);
    ASSERT_TRUE(status) << "the program did not quit\n" << driver.appOutput();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeWaitStatus(*status);
    EXPECT_EQ(driver.completedRecordings().size(), 1u)
        << "the second take completed before its parts were let go";

    driver.releaseStorageDroppingHeld();
    driver.launch();
    ASSERT_TRUE(driver.waitForCompletedRecordings(2, 180s)) << driver.appOutput();
    driver.screenshot("relaunched-uploaded");
    const CompletedRecording second = driver.completedRecordings().at(1);
    const RecordingCheck secondCheck =
        driver.checkRecording(second, secondsBetween(secondLive, secondStopClicked) - 0.5,
                              secondsBetween(secondLive, secondStopped) + 1.0);
    EXPECT_TRUE(secondCheck.passed) << secondCheck.report;
    EXPECT_NE(second.shareId, first.shareId);
}

} // namespace
} // namespace qv::test
