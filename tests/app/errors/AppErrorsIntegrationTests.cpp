// The real program meeting what goes wrong around it, driven as a person would through XTest: the backend out
// of reach at launch, and the X display dying under a take. Whatever happens, no segment that was finished on
// disk is lost: a later launch uploads it. Screenshots of each step are kept in the build's artefacts folder.

#include "support/app/AppDriver.h"

#include "authentication/AuthenticationView.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small screen keeps the encoder's share of a loaded machine small: under too much load the program ends
// a take whose first segment runs long, as it should.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;

/// The segment files of every take in the recordings folder, by file name within the take's package.
std::set<std::string> segmentsOnDisk(const AppDriver& driver) {
    std::set<std::string> names;
    const fs::path folder = driver.home() / "Videos" / "Quorvia";
    std::error_code error;
    for (const auto& package : fs::directory_iterator(folder, error)) {
        for (const auto& file : fs::directory_iterator(package.path(), error)) {
            if (file.path().extension() == ".m4s") {
                names.insert(file.path().filename().string());
            }
        }
    }
    return names;
}

/// The file names storage holds (under any recording's prefix).
std::set<std::string> storedNames(const AppDriver& driver) {
    std::set<std::string> names;
    for (const auto& key : driver.storedKeys()) {
        names.insert(fs::path(key).filename().string());
    }
    return names;
}

std::size_t screenSegments(const AppDriver& driver) {
    const auto names = segmentsOnDisk(driver);
    return std::count_if(names.begin(), names.end(),
                         [](const std::string& n) { return n.starts_with("screen-"); });
}

/// Whether the main window shows the widget (it shows the 512-point sign-in window while signed out).
bool showsWidget(const AppDriver& driver) {
    const auto window = driver.window("Widget");
    return window && window->width < 512;
}

/// The first launch's sign-in; ends once the program shows the widget.
void signIn(AppDriver& driver) {
    const bool signedIn = driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()});
    if (!signedIn) {
        driver.screenshot("no-sign-in");
    }
    ASSERT_TRUE(signedIn) << "no sign-in\n" << driver.appOutput() << driver.browserLog();
    driver.screenshot("signed-in");
    ASSERT_TRUE(driver.waitFor([&] { return showsWidget(driver); }, 30s)) << driver.appOutput();
}

/// A display take: the widget's record button, then a click on the display the picker shows. Waits until the
/// take has finished `segments` screen segments on disk. `pressed`: when the record button was clicked.
void recordDisplay(AppDriver& driver, std::size_t segments,
                   std::chrono::steady_clock::time_point* pressed = nullptr) {
    // The main window turns into the widget after the sign-in: clicked only once it stands still at its
    // place, tall enough to hold the record button.
    ASSERT_TRUE(driver.waitForWindow("Widget", 30s, [](const AppWindow& w) {
        return w.width < 512 && w.height > RecordingWidgetViews::kRecordButtonCentre.y();
    })) << driver.appOutput();
    driver.screenshot("widget");
    const std::size_t before = screenSegments(driver);
    ASSERT_TRUE(driver.pickDisplay(
        {RecordingWidgetViews::kRecordButtonCentre.x(), RecordingWidgetViews::kRecordButtonCentre.y()},
        {kScreenWidth / 2, kScreenHeight / 2}, pressed))
        << "no display picker after the record button\n"
        << driver.appOutput();
    const bool recording = driver.waitFor(
        [&] {
            driver.continuePastWarning();
            return screenSegments(driver) >= before + segments;
        },
        90s);
    ASSERT_TRUE(recording) << driver.appOutput();
    driver.screenshot("recording");
}

TEST(AppErrorsIntegrationTests, NoBackendAtLaunchKeepsTheUserSignedInRecordsAndTheNextLaunchUploadsTheTake) {
    AppDriver driver({.artefacts = "errors-no-backend",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    ASSERT_TRUE(driver.quit());

    driver.setBackendReachable(false);
    driver.launch();
    // Out of reach is not signed out: the widget shows, not the sign-in window, and the take records.
    std::chrono::steady_clock::time_point pressed;
    ASSERT_NO_FATAL_FAILURE(recordDisplay(driver, 2, &pressed));
    const auto liveSince = std::chrono::steady_clock::now();
    // Three more seconds of the take (the wait ends early should the program end).
    ASSERT_TRUE(driver.waitFor([&] { return std::chrono::steady_clock::now() - liveSince >= 3s; }, 10s))
        << driver.appOutput();
    ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kStopButtonCentre.x(),
                               RecordingWidgetViews::kStopButtonCentre.y()));
    const auto stoppedAt = std::chrono::steady_clock::now();
    const double live = std::chrono::duration<double>(stoppedAt - liveSince).count();
    const double sincePressed = std::chrono::duration<double>(stoppedAt - pressed).count();
    // Without a share id the stop opens the website's workspace page marked delayed (with a network: the
    // browser's log names the page and its one query item, "status"), or the program's uploads window
    // (without one).
    const std::string website =
        std::regex_replace(driver.websiteEndpoint(), std::regex(R"([.:/])"), R"(\$&)");
    const std::regex delayedPage("opening " + website + R"(/workspace(s|/\S+) \(items: status\)|://uploads)");
    EXPECT_TRUE(driver.waitFor([&] { return std::regex_search(driver.browserLog(), delayedPage); }, 30s))
        << driver.browserLog() << driver.appOutput();
    driver.screenshot("stopped-without-backend");
    EXPECT_TRUE(driver.running()) << driver.appOutput();
    const auto segments = segmentsOnDisk(driver);
    EXPECT_TRUE(driver.storedKeys().empty()) << "nothing could be uploaded without the backend";
    ASSERT_TRUE(driver.quit());

    driver.setBackendReachable(true);
    driver.launch();
    ASSERT_TRUE(driver.waitForCompletedRecordings(1, 180s)) << driver.appOutput();
    driver.screenshot("uploaded");
    const auto recordings = driver.completedRecordings();
    ASSERT_EQ(recordings.size(), 1u);
    const auto stored = storedNames(driver);
    for (const auto& name : segments) {
        EXPECT_TRUE(stored.contains(name)) << name << " never reached storage";
    }
    // The take was live at the latest once two segments were on disk, and at the earliest from the record
    // button's click, until the stop.
    const RecordingCheck check = driver.checkRecording(recordings[0], live, sincePressed);
    EXPECT_TRUE(check.passed) << check.report;
}

TEST(AppErrorsIntegrationTests,
     TheDisplayDyingUnderATakeEndsTheProgramAndTheNextLaunchUploadsEveryFinishedSegment) {
    AppDriver driver({.artefacts = "errors-display-gone",
                      .permissionScreenSeen = true,
                      .screenWidth = kScreenWidth,
                      .screenHeight = kScreenHeight});
    driver.launch();
    ASSERT_NO_FATAL_FAILURE(signIn(driver));
    ASSERT_NO_FATAL_FAILURE(recordDisplay(driver, 2));

    driver.killDisplay();
    const auto status = driver.waitForExit(60s);
    ASSERT_TRUE(status) << "the program went on without its display\n" << driver.appOutput();
    // A segment file appears in the package only once whole (it is written aside and renamed): every one on
    // disk when the program ended is a finished segment.
    const auto segments = segmentsOnDisk(driver);
    ASSERT_GE(segments.size(), 2u);

    driver.restartDisplay();
    driver.launch();
    std::set<std::string> missing;
    const bool uploaded = driver.waitFor(
        [&] {
            const auto stored = storedNames(driver);
            missing.clear();
            std::set_difference(segments.begin(), segments.end(), stored.begin(), stored.end(),
                                std::inserter(missing, missing.end()));
            return missing.empty();
        },
        240s);
    driver.screenshot("relaunched");
    EXPECT_TRUE(uploaded) << missing.size() << " segments never reached storage, the first "
                          << *missing.begin() << "\n"
                          << driver.appOutput();
}

} // namespace
} // namespace qv::test
