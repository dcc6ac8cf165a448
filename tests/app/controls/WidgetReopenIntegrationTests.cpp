/*
 * Drives the real program on a desktop through one route twice: sign in, open the settings from
 * the main menu, wait for the widget to go, then bring it back. One test reopens the program, the
 * other closes the settings. Both keep the first widget window as the reference and demand the
 * same position afterwards, so the sign-in and that first wait must come before anything else.
 */
#include "support/app/AppDriver.h"

#include "authentication/AuthenticationView.h"
#include "widget/menus/MainMenu.h"
#include "widget/menus/PanelMenu.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A flat known colour behind the windows keeps the pixel readings and screenshots independent of
// whatever the desktop would show otherwise.
constexpr std::uint32_t kWallpaper = 0x2060a0;

// The settings window sends the widget window away (it is closed, so made anew on the next open); reopened
// from the desktop, the widget stands where it stood and has the same corners.
TEST(WidgetReopenOnX, TheWidgetReopenedAfterTheSettingsStandsAndLooksAsBefore) {
    AppDriver driver({.artefacts = "widget-reopen", .permissionScreenSeen = true});
    driver.launch();
    driver.paintDesktop(kWallpaper);
    ASSERT_TRUE(driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}));
    // The title alone is not enough, because the window called Widget changes size with its state.
    // A 240 by 240 one, for instance, does not match and the wait goes on.
    const auto idle = [](const AppWindow& w) {
        return w.width == 240 && w.height == 383;
    };
    const auto first = driver.waitForWindow("Widget", 30s, idle);
    ASSERT_TRUE(first);
    driver.screenshot("first");
    // One pixel in from the top left, where a change in the corner's shape or transparency would
    // show. The same offset is read again after the reopening.
    const std::uint32_t firstCorner = driver.pixel(first->x + 1, first->y + 1);

    ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kMenuButtonCentre.x(),
                               RecordingWidgetViews::kMenuButtonCentre.y()));
    const auto menu = driver.waitForWindow("quorvia", 10s, [](const AppWindow& w) {
        return w.overrideRedirect && w.height == MainMenu::kPanelHeight;
    });
    ASSERT_TRUE(menu) << "the main menu did not open";
    // The row's centre is shifted down by the menu's vertical padding to get the point to click in
    // the menu window.
    driver.clickIn(*menu, MainMenu::kSettingsRowCentre.x(),
                   MainMenu::kSettingsRowCentre.y() + int(MenuPlacement::kVerticalPadding));
    ASSERT_TRUE(driver.waitForWindow("Settings"));
    // This wait has to come before the reopening: the old window has the wanted size and position
    // and would satisfy the next wait by itself.
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget"));

    ASSERT_TRUE(driver.reopen());
    const auto reopened = driver.waitForWindow(
        "Widget", 30s, [&](const AppWindow& w) { return idle(w) && w.x == first->x && w.y == first->y; });
    // Taken before the assertion, so a picture exists when the widget came back elsewhere or not
    // at all.
    driver.screenshot("reopened");
    ASSERT_TRUE(reopened) << "not where it stood: " << first->x << "," << first->y;
    EXPECT_EQ(driver.pixel(reopened->x + 1, reopened->y + 1), firstCorner) << "its corner looks otherwise";
}

// Closing the settings window that sent the widget away brings the widget back, where it stood; the
// windows' own keys, Ctrl+K and Ctrl+U, open the settings and the uploads.
TEST(WidgetReopenOnX, ClosingTheSettingsBringsTheWidgetBackAndCtrlKAndCtrlUOpenTheWindows) {
    AppDriver driver({.artefacts = "settings-closed", .permissionScreenSeen = true});
    driver.launch();
    driver.paintDesktop(kWallpaper);
    ASSERT_TRUE(driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}));
    const auto idle = [](const AppWindow& w) {
        return w.width == 240 && w.height == 383;
    };
    const auto first = driver.waitForWindow("Widget", 30s, idle);
    ASSERT_TRUE(first);

    ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kMenuButtonCentre.x(),
                               RecordingWidgetViews::kMenuButtonCentre.y()));
    const auto menu = driver.waitForWindow("quorvia", 10s, [](const AppWindow& w) {
        return w.overrideRedirect && w.height == MainMenu::kPanelHeight;
    });
    ASSERT_TRUE(menu) << "the main menu did not open";
    driver.clickIn(*menu, MainMenu::kSettingsRowCentre.x(),
                   MainMenu::kSettingsRowCentre.y() + int(MenuPlacement::kVerticalPadding));
    const auto settings = driver.waitForWindow("Settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget"));
    driver.screenshot("settings-alone");

    // Key presses go to the window that has the focus, so the settings must be active before
    // Alt+F4.
    ASSERT_TRUE(driver.activate(*settings));
    driver.pressKeys("alt+F4");
    ASSERT_TRUE(driver.waitUntilWindowGone("Settings"));
    const auto back = driver.waitForWindow(
        "Widget", 30s, [&](const AppWindow& w) { return idle(w) && w.x == first->x && w.y == first->y; });
    driver.screenshot("widget-back");
    ASSERT_TRUE(back) << "closing the settings left no window of the program";

    // The widget is activated anew on each pass, since the window opened by the previous keys may
    // hold the focus. A missing window is only an expectation, so Ctrl+U is still tried after
    // Ctrl+K fails.
    for (const auto& [keys, title] : {std::pair{"ctrl+k", "Settings"}, std::pair{"ctrl+u", "Uploads"}}) {
        ASSERT_TRUE(driver.activate(*driver.window("Widget"))) << keys;
        driver.pressKeys(keys);
        EXPECT_TRUE(driver.waitForWindow(title, 10s)) << keys << " opened no " << title << " window";
    }
    driver.screenshot("settings-and-uploads");
    // Unlike the menu's way into the settings, which closed the widget above, the keys must leave
    // it open.
    EXPECT_TRUE(driver.window("Widget")) << "the keys leave the widget where it is";
}

} // namespace
} // namespace qv::test
