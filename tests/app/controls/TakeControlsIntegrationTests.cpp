#include "support/app/AppDriver.h"

#include "authentication/AuthenticationView.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWallpaper = 0x2060a0;

// A take started from the widget's record button and the display picker shows the take's controls: the
// widget window comes back painted, not as a hole through which the desktop shows.
TEST(TakeControlsOnX, ATakeStartedFromThePickerDrawsTheWidgetsControls) {
    AppDriver driver({.artefacts = "take-controls", .permissionScreenSeen = true});
    driver.launch();
    driver.paintDesktop(kWallpaper);
    ASSERT_TRUE(driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}));
    ASSERT_TRUE(driver.waitForWindow("Widget", 30s, [](const AppWindow& w) { return w.height == 383; }));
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

} // namespace
} // namespace qv::test
