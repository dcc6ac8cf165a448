// A person's day with the program, through the real process on a private desktop against the local backend:
// the first run (sign-in through a website that does not echo the sign-in's state, taken without a question;
// the permission screen), the development build's test-pattern camera chosen in the widget, the annotation
// tool turned on, a display take with the camera and the microphone with a few strokes drawn, paused and
// resumed, its share link; the widget back through the status item and the uploads window; an area take with
// the teleprompter up (and absent from the take's frames); the system sound turned on in the settings window,
// which brings the widget back as it closes; a take of another program's window with the system sound, and a
// quit with its parts still pending, then a quit through the widget's menu answering its question, after
// which the next launch uploads everything. Every track of every take is decoded whole from storage. Each
// step is kept as a screenshot in the build folder (artefacts/journey).

#include "authentication/AuthenticationView.h"
#include "permissions/PermissionRequestView.h"
#include "support/ForeignWindow.h"
#include "support/app/AppDriver.h"
#include "support/app/TrayHost.h"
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
#include <set>
#include <sstream>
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

/// The type buttons under the record button of the idle widget ("Screen", "Window", "Area", "Cam-only"): a
/// click starts a take of that type.
constexpr QPoint kWindowTypeCentre{95, 369};
constexpr QPoint kAreaTypeCentre{144, 369};
/// The "Record System Sound" switch on the settings window's "Recording" page (the page it opens on).
constexpr QPoint kSystemSoundSwitch{622, 319};
/// Another program's window for the window take, in the bottom left corner where none of the program's
/// windows stand: four tiles of colours a frame of the take is checked against, row by row.
constexpr std::uint32_t kTileColours[] = {0xd02020, 0x20c040, 0xe0d020, 0x8020c0};
constexpr Rect kOtherWindowFrame(40, 620, 520, 400);

/// The tracks a check of a recording found: the first word of its report's lines ("  screen: 3 parts, ...").
std::set<std::string> tracksIn(const std::string& report) {
    std::set<std::string> tracks;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(": ");
        const auto first = line.find_first_not_of(' ');
        if (line.starts_with("  ") && colon != std::string::npos && first < colon &&
            line.find(" parts, ", colon) != std::string::npos) {
            tracks.insert(line.substr(first, colon - first));
        }
    }
    return tracks;
}

/// When a take was live and stopped, and how long it was paused, as the person at the screen saw it.
struct TakeTimes {
    Clock::time_point live;
    Clock::time_point stopClicked;
    Clock::time_point stopped;
    double paused = 0;
    /// Live from the moment the program said so (seen up to a poll late) to the stop (asked for between
    /// the click and its log line), less the pause (likewise).
    double leastLive() const { return secondsBetween(live, stopClicked) - paused - 0.5; }
    double mostLive() const { return secondsBetween(live, stopped) - paused + 1.0; }
};

/// Whether two colours (0xRRGGBB) are one once encoded.
bool sameColour(std::uint32_t a, std::uint32_t b) {
    return colourDistance(a & 0xffffff, b & 0xffffff) <= kSameColour;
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
    static constexpr const char* kStopRequested = "[RecordingController] Stop requested";

    explicit Person(AppDriver& driver) : d_(driver) {}

    std::optional<AppWindow> widgetOfSize(int width, int height, std::chrono::milliseconds limit = 30s) {
        return d_.waitForWindow("Widget", limit,
                                [&](const AppWindow& w) { return w.width == width && w.height == height; });
    }

    void clickWidget(QPoint point) { ASSERT_TRUE(d_.clickIn("Widget", point.x(), point.y())) << "no widget"; }

    /// Opens the widget's main menu and clicks one of its rows.
    void chooseFromMenu(QPoint row) {
        // A widget that has only just come back may miss the click: the person clicks again when no menu
        // opened.
        std::optional<AppWindow> panel;
        for (int attempt = 0; attempt < 3 && !panel; ++attempt) {
            clickWidget(RecordingWidgetViews::kMenuButtonCentre);
            // The menu panel is the program's only override-redirect window titled after it.
            panel = d_.waitForWindow("quorvia", 10s, [](const AppWindow& w) {
                return w.overrideRedirect && w.height == MainMenu::kPanelHeight;
            });
        }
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

    /// Clicks the widget's stop button once the take has been live `seconds`; notes when.
    void stopAfter(TakeTimes& take, double seconds) {
        ASSERT_TRUE(d_.waitFor([&] { return secondsBetween(take.live, Clock::now()) >= seconds; }, 30s));
        const std::size_t stops = occurrences(kStopRequested);
        take.stopClicked = Clock::now();
        clickWidget(RecordingWidgetViews::kStopButtonCentre);
        ASSERT_TRUE(d_.waitFor([&] { return occurrences(kStopRequested) > stops; }, 10s))
            << "the take did not stop\n"
            << seen();
        take.stopped = Clock::now();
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

/// Every track of the take decodes whole and lasts as long as the take was live, and the take has exactly
/// the tracks `expected`.
void expectWholeTake(const AppDriver& driver, const CompletedRecording& recording, const TakeTimes& take,
                     const std::set<std::string>& expected, const std::string& name) {
    const RecordingCheck check = driver.checkRecording(recording, take.leastLive(), take.mostLive());
    EXPECT_TRUE(check.passed) << name << ":\n" << check.report;
    EXPECT_EQ(tracksIn(check.report), expected) << name << ":\n" << check.report;
}

TEST(AppJourneyIntegrationTests, APersonsDayThreeTakesTheStatusItemTheSettingsAndAQuitWithPartsPending) {
    AppDriver driver({.websiteEchoesState = false});
    Person person(driver);
    driver.paintDesktop(kDesktopColour);

    // ---- first launch: the sign-in screen, through the website and the browser, without a question ----
    driver.launch();
    TrayHost tray(driver);
    auto signIn = person.widgetOfSize(512, 512, 60s);
    ASSERT_TRUE(signIn) << driver.appOutput();
    ASSERT_TRUE(driver.waitForAppOutput("[AppDelegate] Launch finished"));
    driver.screenshot("sign-in");
    const auto question = [&] {
        for (const AppWindow& w : driver.windows()) {
            if (w.dialog) {
                return true;
            }
        }
        return false;
    };
    // The link comes back without the state this sign-in was started with: the program takes it as the
    // answer to its own sign-in, and asks nothing.
    const bool signedIn = driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()});
    if (!signedIn && question()) {
        driver.screenshot("sign-in-question");
    }
    ASSERT_FALSE(question()) << "the sign-in the program started itself brought a question\n"
                             << person.seen();
    ASSERT_TRUE(signedIn) << driver.browserLog() << driver.appOutput();
    EXPECT_TRUE(driver.waitForBrowserLog("handed the link to the app")) << driver.browserLog();
    // The program sent its state to the website, whose link back came without it.
    const std::string browsed = driver.browserLog();
    const auto linkBack = browsed.find("to quorvia://auth (items:");
    ASSERT_NE(linkBack, std::string::npos) << browsed;
    EXPECT_NE(browsed.substr(0, linkBack).find("/auth/authorize (items: client, version, state)"),
              std::string::npos)
        << browsed;
    EXPECT_EQ(browsed.substr(linkBack, browsed.find('\n', linkBack) - linkBack).find("state"),
              std::string::npos)
        << "the website echoed the sign-in's state\n"
        << browsed;

    // ---- the permission screen: both granted on this desktop; the person goes on ----
    const QSize permissions = PermissionRequestView::kSize;
    auto permissionScreen = person.widgetOfSize(permissions.width(), permissions.height());
    ASSERT_TRUE(permissionScreen) << driver.appOutput();
    EXPECT_FALSE(question()) << person.seen();
    driver.screenshot("permissions");
    // A click the screen missed while still settling does nothing: the person clicks again. A click after
    // it has gone lands on the desktop.
    const auto idleWidgetShows = [&] {
        const auto widget = driver.window("Widget");
        return widget && widget->width == 240 && widget->height == 383;
    };
    for (int attempt = 0; attempt < 3 && !idleWidgetShows(); ++attempt) {
        driver.clickIn(*permissionScreen, PermissionRequestView::kContinueButtonCentre.x(),
                       PermissionRequestView::kContinueButtonCentre.y());
        driver.waitFor(idleWidgetShows, 15s);
    }

    // ---- the widget, idle ----
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "Continue did not lead to the widget\n" << person.seen();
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

    // ---- take 1: the display with the camera and the microphone, paused and resumed ----
    TakeTimes first;
    const std::size_t livesBefore = person.takesLive();
    const std::size_t preflights = driver.preflights();
    person.clickWidget(RecordingWidgetViews::kRecordButtonCentre);
    ASSERT_TRUE(driver.waitForPicker("QuorviaSelectionView", preflights)) << driver.appOutput();
    driver.screenshot("display-picker");
    driver.clickAt(960, 540);
    ASSERT_TRUE(person.waitUntilLive(livesBefore)) << driver.appOutput();
    first.live = Clock::now();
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
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(first.live, Clock::now()) >= 3; }, 10s));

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
    first.paused = secondsBetween(paused, resumed);
    driver.screenshot("resumed");
    ASSERT_TRUE(driver.waitFor([&] { return secondsBetween(resumed, Clock::now()) >= 3; }, 10s));
    person.stopAfter(first, 0);
    ASSERT_FALSE(HasFatalFailure());

    // ---- the share link opened, the take uploaded whole ----
    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 120s)) << driver.appOutput();
    const CompletedRecording firstTake = driver.completedRecordings().front();
    EXPECT_TRUE(
        driver.waitForBrowserLog("opening " + driver.websiteEndpoint() + "/new-upload/" + firstTake.shareId))
        << driver.browserLog();
    driver.screenshot("share-link-opened");
    expectWholeTake(driver, firstTake, first, {"screen", "camera", "audio"}, "take 1 (display)");

    // ---- the widget back through the status item; the uploads window lists the take as completed ----
    // The widget closes after a take; the person opens the program again from the status item's menu.
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget")) << person.seen();
    const auto statusMenu = tray.openStatusMenu();
    ASSERT_TRUE(statusMenu) << "the status menu did not open\n" << person.seen();
    driver.screenshot("status-menu");
    tray.chooseOpen(*statusMenu);
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "the status item did not bring the widget back\n"
                                               << person.seen();
    EXPECT_FALSE(tray.statusMenu()) << "the status menu stayed open";
    driver.screenshot("widget-from-the-status-item");
    person.chooseFromMenu(MainMenu::kUploadManagementRowCentre);
    auto uploads = driver.waitForWindow("Uploads");
    ASSERT_TRUE(uploads) << driver.appOutput();
    driver.clickIn(*uploads, UploadsView::kCompletedTabCentre.x(), UploadsView::kCompletedTabCentre.y());
    driver.screenshot("uploads-completed");

    // ---- take 2: an area, with the teleprompter up ----
    // The widget steps back while another window of the program is in front: the person brings it forward.
    ASSERT_TRUE(driver.reopen());
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "the widget did not come back\n" << person.seen();
    person.chooseFromMenu(MainMenu::kTeleprompterRowCentre);
    const auto teleprompter = driver.waitForWindow(kTeleprompterTitle, 10s);
    ASSERT_TRUE(teleprompter) << "the teleprompter did not show\n" << person.seen();
    // The area holds the teleprompter with a margin.
    const QRect area = QRect(teleprompter->x, teleprompter->y, teleprompter->width, teleprompter->height)
                           .adjusted(-60, -60, 60, 60)
                           .intersected(QRect(0, 0, 1920, 1080));
    TakeTimes second;
    const std::size_t livesBeforeArea = person.takesLive();
    const std::size_t preflightsArea = driver.preflights();
    person.clickWidget(kAreaTypeCentre);
    ASSERT_TRUE(driver.waitForPicker("QuorviaSelectionView", preflightsArea)) << "no area picker\n"
                                                                              << person.seen();
    driver.screenshot("area-picker");
    driver.drag(
        {{area.left(), area.top()}, {area.center().x(), area.center().y()}, {area.right(), area.bottom()}});
    driver.screenshot("area-drawn");
    // "Record Area" in the middle of the area; then the pointer goes out of the way, off the area. A click
    // the button missed while it was still being drawn does nothing, and during the count-in the area lets
    // clicks through: the person clicks again while the take is not live.
    for (int attempt = 0; attempt < 3 && person.takesLive() == livesBeforeArea; ++attempt) {
        driver.clickAt(area.center().x(), area.center().y());
        driver.movePointer(1900, 1060);
        driver.waitFor(
            [&] {
                driver.continuePastWarning();
                return person.takesLive() > livesBeforeArea;
            },
            15s);
    }
    ASSERT_TRUE(person.waitUntilLive(livesBeforeArea)) << "the area take did not go live\n" << person.seen();
    second.live = Clock::now();
    ASSERT_TRUE(person.widgetOfSize(240, 240)) << "the widget shows no recording controls\n" << person.seen();
    ASSERT_TRUE(driver.window(kTeleprompterTitle)) << "the teleprompter went with the take\n"
                                                   << person.seen();
    driver.screenshot("area-take-with-teleprompter");
    // Where it shows on the screen (not the desktop's colour), the take is to see the desktop.
    const std::vector<QPoint> underTeleprompter = teleprompterPoints(*teleprompter);
    for (const QPoint& point : underTeleprompter) {
        EXPECT_GT(colourDistance(driver.pixel(point.x(), point.y()), kDesktopColour), kSameColour)
            << "the teleprompter is not on the screen at " << point.x() << "," << point.y();
    }
    person.stopAfter(second, 4);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver.waitForCompletedRecordings(2, 120s)) << person.seen();
    const CompletedRecording secondTake = driver.completedRecordings().at(1);
    expectWholeTake(driver, secondTake, second, {"screen", "camera", "audio"}, "take 2 (area)");
    {
        // The take is the area alone, and the teleprompter is absent from it: a frame shows the desktop
        // under it.
        const auto frame = driver.trackFrame(secondTake, "screen", 2.0, "area-take-frame");
        ASSERT_TRUE(frame) << "no frame of the area take's screen track";
        const QImage image(QString::fromStdString(frame->string()));
        ASSERT_FALSE(image.isNull());
        EXPECT_NEAR(double(image.width()) / image.height(), double(area.width()) / area.height(), 0.05)
            << "the take is " << image.width() << "x" << image.height() << ", the area " << area.width()
            << "x" << area.height();
        const double scale = double(image.width()) / area.width();
        for (const QPoint& point : underTeleprompter) {
            const QRgb seen =
                image.pixel(int((point.x() - area.x()) * scale), int((point.y() - area.y()) * scale));
            EXPECT_TRUE(sameColour(seen, kDesktopColour))
                << "the area take shows " << std::hex << (seen & 0xffffff) << " at " << std::dec << point.x()
                << "," << point.y() << ", not the desktop";
        }
    }
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget")) << person.seen();

    // ---- the settings window, opened and closed: the system sound turned on ----
    ASSERT_TRUE(driver.reopen());
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "the widget did not come back\n" << person.seen();
    const auto widgetBefore = driver.window("Widget");
    person.chooseFromMenu(MainMenu::kSettingsRowCentre);
    auto settings = driver.waitForWindow("Settings");
    ASSERT_TRUE(settings) << driver.appOutput();
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget")) << "the settings window left the widget\n"
                                                      << person.seen();
    // The page may still be settling: the person tries again until the switch is kept.
    const auto systemSoundOn = [&] {
        return settingsHold("\"systemSound\": true");
    };
    for (int attempt = 0; attempt < 3 && !systemSoundOn(); ++attempt) {
        driver.clickIn(*settings, kSystemSoundSwitch.x(), kSystemSoundSwitch.y());
        // A busy machine may take long to write the file, and a click again before it has would turn the
        // switch off: each try waits.
        driver.waitFor(systemSoundOn, 30s);
    }
    ASSERT_TRUE(systemSoundOn()) << "the system sound was not turned on in " << settingsFile << "\n"
                                 << person.seen();
    driver.screenshot("system-sound-on");
    ASSERT_TRUE(driver.activate(*settings)) << person.seen();
    driver.pressKeys("alt+F4");
    ASSERT_TRUE(driver.waitUntilWindowGone("Settings")) << person.seen();
    // Closing the settings brings the widget back where it stood.
    const auto widgetBack = person.widgetOfSize(240, 383);
    ASSERT_TRUE(widgetBack) << "closing the settings left no widget\n" << person.seen();
    EXPECT_TRUE(widgetBack->x == widgetBefore->x && widgetBack->y == widgetBefore->y)
        << "the widget came back at " << widgetBack->x << "," << widgetBack->y << ", not " << widgetBefore->x
        << "," << widgetBefore->y;
    driver.screenshot("widget-back-from-the-settings");

    // ---- take 3: another program's window, with the system sound; its parts stay pending ----
    ForeignWindow::Options otherOptions;
    otherOptions.frame = kOtherWindowFrame;
    otherOptions.title = "Notes";
    otherOptions.tiles.assign(std::begin(kTileColours), std::end(kTileColours));
    ForeignWindow other(driver.display(), otherOptions);
    ASSERT_TRUE(driver.waitFor([&] { return other.isManaged(); }, 10s)) << "the other window did not show";
    const QPoint otherCentre(int(kOtherWindowFrame.origin.x + kOtherWindowFrame.size.width / 2),
                             int(kOtherWindowFrame.origin.y + kOtherWindowFrame.size.height / 2));
    // Storage holds every upload from now on.
    driver.holdStorage();
    TakeTimes third;
    const std::size_t livesBeforeWindow = person.takesLive();
    const std::size_t preflightsWindow = driver.preflights();
    person.clickWidget(kWindowTypeCentre);
    ASSERT_TRUE(driver.waitForPicker("QuorviaSelectionOverlay", preflightsWindow)) << "no window picker\n"
                                                                                   << person.seen();
    // The pointer comes to rest on the window, which the picker offers once it has the list of windows (read
    // when the pointer first moves); a click takes it. A click before the offer does nothing, and one during
    // the count-in is ignored: the person moves over it and clicks again while the take is not live.
    for (int attempt = 0; attempt < 5 && person.takesLive() == livesBeforeWindow; ++attempt) {
        driver.movePointer(otherCentre.x() - 40, otherCentre.y() - 40);
        driver.movePointer(otherCentre.x(), otherCentre.y());
        if (attempt == 0) {
            driver.screenshot("window-picker");
        }
        driver.clickAt(otherCentre.x(), otherCentre.y());
        driver.waitFor(
            [&] {
                driver.continuePastWarning();
                return person.takesLive() > livesBeforeWindow;
            },
            10s);
    }
    ASSERT_TRUE(person.waitUntilLive(livesBeforeWindow)) << "the window take did not go live\n"
                                                         << person.seen();
    third.live = Clock::now();
    ASSERT_TRUE(person.widgetOfSize(240, 240)) << "the widget shows no recording controls\n" << person.seen();
    driver.screenshot("window-take");
    person.stopAfter(third, 4);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver.waitFor([&] { return driver.heldUploads() > 0; }, 60s)) << "nothing was uploading";
    driver.screenshot("parts-pending");

    // ---- quit with the parts pending (as the session ends it), relaunch ----
    const auto status = driver.quit(60s);
    ASSERT_TRUE(status) << "the program did not quit\n" << driver.appOutput();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describeWaitStatus(*status);
    EXPECT_EQ(driver.completedRecordings().size(), 2u)
        << "the third take completed before its parts were let go";

    // The next launch takes the parts up again while storage still holds them; the person quits through the
    // widget's menu and confirms the question pending uploads bring.
    driver.releaseStorageDroppingHeld();
    driver.holdStorage();
    driver.launch();
    if (!person.widgetOfSize(240, 383, 20s)) {
        ASSERT_TRUE(driver.reopen());
    }
    ASSERT_TRUE(person.widgetOfSize(240, 383)) << "no widget after the relaunch\n" << person.seen();
    // Parts still pending start at once. When the quit came after the engine had taken every part up, all
    // are left marked uploading: each counts as stuck a minute after its last attempt and goes again after
    // that failure's back-off, a minute more (up to a tenth longer), so the wait covers both.
    ASSERT_TRUE(driver.waitFor([&] { return driver.heldUploads() > 0; }, 150s)) << "nothing was uploading";
    person.chooseFromMenu(MainMenu::kQuitRowCentre);
    const auto quitQuestion =
        driver.waitForWindow("Quorvia", 20s, [](const AppWindow& w) { return w.dialog; });
    ASSERT_TRUE(quitQuestion) << "no question before quitting\n" << person.seen();
    driver.screenshot("quit-question");
    // The menu stays open behind it and takes the keys: the person clicks "Quit".
    driver.clickIn(*quitQuestion, kQuitQuestionQuitButton.x(), kQuitQuestionQuitButton.y());
    const auto menuQuit = driver.waitForExit(60s);
    ASSERT_TRUE(menuQuit) << "the program did not quit\n" << person.seen();
    EXPECT_TRUE(WIFEXITED(*menuQuit) && WEXITSTATUS(*menuQuit) == 0) << describeWaitStatus(*menuQuit);
    EXPECT_EQ(driver.completedRecordings().size(), 2u)
        << "the third take completed before its parts were let go";

    // ---- the relaunch uploads everything ----
    driver.releaseStorageDroppingHeld();
    driver.launch();
    ASSERT_TRUE(driver.waitForCompletedRecordings(3, 180s)) << driver.appOutput();
    driver.screenshot("relaunched-uploaded");
    const CompletedRecording thirdTake = driver.completedRecordings().at(2);
    EXPECT_NE(thirdTake.shareId, secondTake.shareId);
    expectWholeTake(driver, thirdTake, third, {"screen", "camera", "audio", "system"}, "take 3 (window)");
    // The take is the other program's window: a frame shows its tiles, each where it is in the window.
    const auto frame = driver.trackFrame(thirdTake, "screen", 2.0, "window-take-frame");
    ASSERT_TRUE(frame) << "no frame of the window take's screen track";
    const QImage image(QString::fromStdString(frame->string()));
    ASSERT_FALSE(image.isNull());
    EXPECT_NEAR(double(image.width()) / image.height(),
                kOtherWindowFrame.size.width / kOtherWindowFrame.size.height, 0.05)
        << "the take is " << image.width() << "x" << image.height();
    for (int tile = 0; tile < 4; ++tile) {
        const int x = image.width() * (1 + 2 * (tile % 2)) / 4;
        const int y = image.height() * (1 + 2 * (tile / 2)) / 4;
        EXPECT_TRUE(sameColour(image.pixel(x, y), kTileColours[tile]))
            << "tile " << tile << " shows " << std::hex << (image.pixel(x, y) & 0xffffff) << ", not "
            << kTileColours[tile];
    }
}

} // namespace
} // namespace qv::test
