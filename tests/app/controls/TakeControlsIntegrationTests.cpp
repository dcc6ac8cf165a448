#include "support/app/AppDriver.h"

#include "authentication/AuthenticationView.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWallpaper = 0x2060a0;

// Signs in from the first window and waits for the widget a signed-in person sees.
void signInToTheWidget(AppDriver& driver) {
    ASSERT_TRUE(driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}));
    ASSERT_TRUE(driver.waitForWindow("Widget", 30s, [](const AppWindow& w) { return w.height == 383; }));
}

// The widget's record button, the display picker, a click on the display: the take is live.
void startDisplayTake(AppDriver& driver) {
    ASSERT_TRUE(driver.pickDisplay(
        {RecordingWidgetViews::kRecordButtonCentre.x(), RecordingWidgetViews::kRecordButtonCentre.y()},
        {960, 540}));
    // A loaded machine may meet the preflight's CPU alert: go on anyway.
    bool live = false;
    for (int i = 0; i < 90 && !live; ++i) {
        live = driver.waitForAppOutput("[ProjectService] setRecording: isRecording=true", 1s);
        driver.continuePastWarning();
    }
    ASSERT_TRUE(live);
}

// A take started from the widget's record button and the display picker shows the take's controls: the
// widget window comes back painted, not as a hole through which the desktop shows.
TEST(TakeControlsOnX, ATakeStartedFromThePickerDrawsTheWidgetsControls) {
    AppDriver driver({.artefacts = "take-controls", .permissionScreenSeen = true});
    driver.launch();
    driver.paintDesktop(kWallpaper);
    ASSERT_NO_FATAL_FAILURE(signInToTheWidget(driver));
    ASSERT_NO_FATAL_FAILURE(startDisplayTake(driver));
    const auto widget =
        driver.waitForWindow("Widget", 30s, [](const AppWindow& w) { return w.height == 240; });
    ASSERT_TRUE(widget);
    // The controls' plate sits under the centre of the window's top part; the desktop must not show there.
    std::uint32_t seen = kWallpaper;
    for (int i = 0; i < 50 && seen == kWallpaper; ++i) {
        std::this_thread::sleep_for(100ms);
        seen = driver.pixel(widget->x + widget->width / 2, widget->y + 20) & 0xffffff;
    }
    driver.screenshot("recording");
    EXPECT_NE(seen, kWallpaper) << "the widget's controls are not drawn";
}

// FFmpeg's libraries, as their files' names begin.
const std::set<std::string> kMediaLibraries = {"libavcodec.so", "libavformat.so", "libavutil.so",
                                               "libswscale.so", "libswresample.so"};

// Those of them that the program's memory holds now.
std::set<std::string> mappedMediaLibraries(pid_t pid) {
    std::set<std::string> mapped;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        for (const std::string& library : kMediaLibraries) {
            if (line.find("/" + library) != std::string::npos) {
                mapped.insert(library);
            }
        }
    }
    return mapped;
}

// The media libraries load with the first take, not at launch: the first window needs none of them, and the
// widget at most the scaler of its camera's preview.
TEST(TakeControlsOnX, TheMediaLibrariesLoadWithTheFirstTakeNotAtLaunch) {
    AppDriver driver({.artefacts = "media-libraries", .permissionScreenSeen = true});
    driver.launch();
    ASSERT_TRUE(driver.waitForWindow("Widget", 60s));
    EXPECT_EQ(mappedMediaLibraries(driver.app().pid()), std::set<std::string>{}) << "at the first window";
    ASSERT_NO_FATAL_FAILURE(signInToTheWidget(driver));
    std::set<std::string> codecs;
    std::ranges::set_difference(mappedMediaLibraries(driver.app().pid()),
                                std::set<std::string>{"libavutil.so", "libswscale.so"},
                                std::inserter(codecs, codecs.end()));
    EXPECT_EQ(codecs, std::set<std::string>{}) << "at the widget";
    ASSERT_NO_FATAL_FAILURE(startDisplayTake(driver));
    EXPECT_EQ(mappedMediaLibraries(driver.app().pid()), kMediaLibraries) << "once a take is live";
}

} // namespace
} // namespace qv::test
