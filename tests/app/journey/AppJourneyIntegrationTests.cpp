// The whole program as a person meets it, through the real process on a private desktop against the local
// backend: the first run (sign-in through the website, the permission screen), the development build's
// test-pattern camera chosen in the widget, the annotation tool turned on, a display take with the microphone
// and the camera with a few strokes drawn, paused and resumed, its share link and the uploads window, a
// shortcut recorded in the settings window starting the next take with the teleprompter up (and absent from
// the take's frames), a quit with that take's parts still pending, and a quit through the widget's menu,
// answering its question, after which the next launch uploads everything. Each step is kept as a screenshot
// in the build folder (artefacts/journey).

#include "authentication/AuthenticationView.h"
#include "permissions/PermissionRequestView.h"
#include "settings/PowerView.h"
#include "support/app/AppDriver.h"
#include "uploads/UploadsView.h"
#include "widget/menus/MainMenu.h"
#include "widget/menus/PanelMenu.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <vector>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

/// The development build's test-pattern camera, as the program names it in its log.
constexpr const char* kTestPatternCameraID = "build.tarsel.quorvia.test-pattern-camera";
/// The middle of the camera menu's line in the idle widget, and of the first row of its panel.
constexpr QPoint kCameraMenuCentre{120, 215};
constexpr int kDeviceRowMiddles[] = {19, 47};
/// The annotation pen beside Cancel in the recording widget's top bar.
constexpr QPoint kAnnotateButtonCentre{97, 18};
constexpr const char* kAnnotationOverlayTitle = "QuorviaAnnotationOverlay";
/// The "Annotation tool" switch of the during-recording options, in their menu panel.
constexpr QPoint kAnnotationToolRow{124, 60};

/// The desktop's colour under the program's windows, and how far apart two colours of it may be once
/// encoded (per channel, the largest difference).
constexpr std::uint32_t kDesktopColour = 0x2f6db5;
constexpr int kSameColour = 40;
constexpr const char* kTeleprompterTitle = "QuorviaTeleprompter";
/// The "Quit" button of the question before quitting, in its window.
constexpr QPoint kQuitQuestionQuitButton{136, 90};

int colourDistance(std::uint32_t a, std::uint32_t b) {
    int most = 0;
    for (int shift : {0, 8, 16}) {
        most = std::max(most, std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)));
    }
    return most;
}

/// Points well inside a window: its middle and the middles of its quarters.
std::vector<QPoint> teleprompterPoints(const AppWindow& w) {
    std::vector<QPoint> points;
    constexpr std::pair<double, double> kFractions[] = {
        {0.5, 0.5}, {0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    for (const auto& [fx, fy] : kFractions) {
        points.emplace_back(w.x + int(w.width * fx), w.y + int(w.height * fy));
    }
    return points;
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

    /// Clicks the widget at `point` until the program says `text` once more (it may be slow to under load, so
    /// each click gets 10 s); false after three clicks that did nothing.
    bool clickUntilSaid(QPoint point, const std::string& text) {
        const std::size_t before = occurrences(text);
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!d_.clickIn("Widget", point.x(), point.y())) {
                return false;
            }
            if (d_.waitFor([&] { return occurrences(text) > before; }, 10s)) {
                return true;
            }
        }
        return false;
    }

    /// How many times the program has said a take went live.
    std::size_t takesLive() const { return occurrences(kLive); }

    /// Waits for the next take to go live, going on past the pre-flight warning a busy machine gets
    /// ("Continue Anyway" is its default button). Returns when the program said the take records.
    bool waitUntilLive(std::size_t takes) {
        return d_.waitFor(
            [&] {
                d_.continuePastWarning();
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
    driver.paintDesktop(kDesktopColour);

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

    // ---- the development build's test-pattern camera, chosen in the widget's camera menu ----
    // The only camera on this desktop, so the program shows it at once; the person turns the camera off and
    // picks it again from the menu.
    const std::string selected = "[CameraController] Camera selected ";
    ASSERT_TRUE(driver.waitForAppOutput(selected + kTestPatternCameraID, 20s)) << person.seen();
    const auto chooseCamera = [&](int row, const std::string& step) {
        const std::size_t before = person.occurrences(selected);
        person.clickWidget(kCameraMenuCentre);
        const auto menu =
            driver.waitForWindow("quorvia", 10s, [](const AppWindow& w) { return w.overrideRedirect; });
        ASSERT_TRUE(menu) << "the camera menu did not open\n" << person.seen();
        driver.screenshot(step);
        driver.clickIn(*menu, menu->width / 2, kDeviceRowMiddles[row]);
        ASSERT_TRUE(driver.waitFor([&] { return person.occurrences(selected) > before; }, 10s))
            << "no camera was chosen\n"
            << person.seen();
        ASSERT_TRUE(driver.waitUntilWindowGone("quorvia", 10s)) << person.seen();
    };
    // Its rows: the cameras, then "Disable Camera".
    chooseCamera(1, "camera-menu");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(person.occurrences(selected + kTestPatternCameraID), 1u) << "the camera was not turned off";
    chooseCamera(0, "camera-menu-camera-off");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(person.occurrences(selected + kTestPatternCameraID), 2u) << person.seen();
    driver.screenshot("camera-chosen");

    // ---- the annotation tool, turned on in the widget's "During Recording" menu ----
    const auto settingsFile = driver.configFolder() / "Quorvia" / (driver.bundleIdentifier() + ".json");
    const auto settingsHold = [&](const std::string& text) {
        std::ifstream in(settingsFile);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text) != std::string::npos;
    };
    person.chooseFromMenu(MainMenu::kDuringRecordingRowCentre);
    const auto duringRecording = driver.waitForWindow("quorvia", 10s, [](const AppWindow& w) {
        return w.overrideRedirect && w.height == MainMenu::kShortPanelHeight;
    });
    ASSERT_TRUE(duringRecording) << "the during-recording options did not open\n" << person.seen();
    driver.screenshot("during-recording-options");
    driver.clickIn(*duringRecording, kAnnotationToolRow.x(), kAnnotationToolRow.y());
    ASSERT_TRUE(driver.waitFor([&] { return settingsHold("annotationEnabled"); }, 10s))
        << "the annotation tool was not turned on\n"
        << person.seen();
    driver.screenshot("annotation-tool-on");
    driver.pressKeys("Escape");
    ASSERT_TRUE(driver.waitUntilWindowGone("quorvia", 10s)) << person.seen();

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

    // ---- a few annotation strokes: the pen beside Cancel, then drags over the screen ----
    person.clickWidget(kAnnotateButtonCentre);
    ASSERT_TRUE(driver.waitForWindow(kAnnotationOverlayTitle, 10s)) << "no drawing surface\n"
                                                                    << person.seen();
    driver.screenshot("annotating");
    const std::vector<std::vector<std::pair<int, int>>> strokes{
        {{300, 300}, {400, 340}, {500, 300}, {600, 360}},
        {{300, 500}, {450, 450}, {600, 520}},
        {{700, 300}, {700, 420}, {820, 420}}};
    for (const auto& stroke : strokes) {
        driver.drag(stroke);
    }
    // The last stroke's upright runs along x = 700, in the pen's red.
    const auto red = [](std::uint32_t c) {
        const int r = int(c >> 16) & 0xff, g = int(c >> 8) & 0xff, b = int(c) & 0xff;
        return r > 150 && r > g + 60 && r > b + 60;
    };
    EXPECT_TRUE(driver.waitFor([&] { return red(driver.pixel(700, 360)); }, 5s))
        << "no stroke on the screen: " << std::hex << driver.pixel(700, 360);
    driver.screenshot("annotation-strokes");
    // Escape puts the pen down: the strokes stay on the screen and clicks go through them again.
    driver.pressKeys("Escape");
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(live, Clock::now()) >= 3; }, 10s));

    // The first click may still meet the drawing surface before it lets clicks through, and a click while the
    // take is still busy with the last one does nothing: the person clicks again when nothing happened.
    ASSERT_TRUE(person.clickUntilSaid(RecordingWidgetViews::kPauseButtonCentre,
                                      "[RecordingController] Pause requested"))
        << person.seen();
    const auto paused = Clock::now();
    driver.screenshot("paused");
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(paused, Clock::now()) >= 2; }, 10s));
    ASSERT_TRUE(person.clickUntilSaid(RecordingWidgetViews::kPauseButtonCentre,
                                      "[RecordingController] Resume requested"))
        << person.seen();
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
    for (const char* track : {"screen:", "camera:", "audio:"}) {
        EXPECT_NE(firstCheck.report.find(track), std::string::npos) << "no " << track << " track\n"
                                                                    << firstCheck.report;
    }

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
    // clicks, so the person tries again until it is kept. Once kept, the keys start a take: a busy machine
    // may take long to write the file, and a press again before it has would start one, so each try waits.
    const auto recorded = [&] {
        return settingsHold("KeyboardShortcuts_toggleRecordInstant");
    };
    for (int attempt = 0; attempt < 3 && !recorded(); ++attempt) {
        driver.clickIn(*settings, PowerView::kShortcutsTabCentre.x(), PowerView::kShortcutsTabCentre.y());
        driver.clickIn(*settings, PowerView::kQuickRecordDisplayRecorderCentre.x(),
                       PowerView::kQuickRecordDisplayRecorderCentre.y());
        driver.pressKeys("ctrl+alt+q");
        driver.waitFor(recorded, 30s);
    }
    ASSERT_TRUE(recorded()) << "the shortcut was not kept in " << settingsFile << "\n" << person.seen();
    driver.screenshot("shortcut-recorded");

    // The settings window sent the widget away; the person brings it back and presses the new shortcut. Its
    // parts stay pending: storage holds every upload from now on.
    ASSERT_TRUE(driver.reopen());
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "the widget did not come back\n" << person.seen();
    // The teleprompter, from its row in the widget's menu, stays up through the take.
    person.chooseFromMenu(MainMenu::kTeleprompterRowCentre);
    const auto teleprompter = driver.waitForWindow(kTeleprompterTitle, 10s);
    ASSERT_TRUE(teleprompter) << "the teleprompter did not show\n" << person.seen();
    driver.holdStorage();
    const std::size_t livesBeforeShortcut = person.takesLive();
    driver.pressKeys("ctrl+alt+q");
    ASSERT_TRUE(person.waitUntilLive(livesBeforeShortcut)) << driver.appOutput();
    const auto secondLive = Clock::now();
    ASSERT_TRUE(person.widgetOfSize(240, 240)) << "the widget shows no recording controls\n" << person.seen();
    ASSERT_TRUE(driver.window(kTeleprompterTitle)) << "the teleprompter went with the take\n"
                                                   << person.seen();
    driver.screenshot("shortcut-take-with-teleprompter");
    // Where it shows on the screen (not the desktop's colour), the take is to see the desktop.
    const std::vector<QPoint> underTeleprompter = teleprompterPoints(*teleprompter);
    for (const QPoint& point : underTeleprompter) {
        EXPECT_GT(colourDistance(driver.pixel(point.x(), point.y()), kDesktopColour), kSameColour)
            << "the teleprompter is not on the screen at " << point.x() << "," << point.y();
    }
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

    // The next launch takes the parts up again while storage still holds them; the person quits through the
    // widget's menu and confirms the question pending uploads bring.
    driver.releaseStorageDroppingHeld();
    driver.holdStorage();
    driver.launch();
    if (!person.widgetOfSize(240, 383, 20s)) {
        ASSERT_TRUE(driver.reopen());
    }
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "no widget after the relaunch\n" << person.seen();
    ASSERT_TRUE(driver.waitFor([&] { return driver.heldUploads() > 0; }, 60s)) << "nothing was uploading";
    person.chooseFromMenu(MainMenu::kQuitRowCentre);
    const auto question = driver.waitForWindow("Quorvia", 20s, [](const AppWindow& w) { return w.dialog; });
    ASSERT_TRUE(question) << "no question before quitting\n" << person.seen();
    driver.screenshot("quit-question");
    // The menu stays open behind it and takes the keys: the person clicks "Quit".
    driver.clickIn(*question, kQuitQuestionQuitButton.x(), kQuitQuestionQuitButton.y());
    const auto menuQuit = driver.waitForExit(60s);
    ASSERT_TRUE(menuQuit) << "the program did not quit\n" << person.seen();
    EXPECT_TRUE(WIFEXITED(*menuQuit) && WEXITSTATUS(*menuQuit) == 0) << describeWaitStatus(*menuQuit);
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

    // The teleprompter is absent from the take: a frame from while it was up shows the desktop under it.
    const auto frame = driver.trackFrame(second, "screen", 2.0, "shortcut-take-frame");
    ASSERT_TRUE(frame) << "no frame of the second take's screen track";
    const QImage image(QString::fromStdString(frame->string()));
    ASSERT_FALSE(image.isNull());
    const double scale = double(image.width()) / 1920;
    for (const QPoint& point : underTeleprompter) {
        const QRgb seen = image.pixel(int(point.x() * scale), int(point.y() * scale));
        EXPECT_LE(colourDistance(seen & 0xffffff, kDesktopColour), kSameColour)
            << "the take shows " << std::hex << (seen & 0xffffff) << " at " << std::dec << point.x() << ","
            << point.y() << ", not the desktop";
    }
}

} // namespace
} // namespace qv::test
