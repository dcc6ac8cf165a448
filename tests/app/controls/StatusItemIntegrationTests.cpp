// The status item as a person meets it, through the real process: a tray host started once the program runs
// takes its icon in, a click opens its menu, and the menu's first row brings back the widget that the
// settings sent away.

#include "authentication/AuthenticationView.h"
#include "support/app/AppDriver.h"
#include "support/app/TrayHost.h"
#include "widget/menus/MainMenu.h"
#include "widget/menus/PanelMenu.h"
#include "widget/views/RecordingWidgetViews.h"

#include <gtest/gtest.h>

#include <QImage>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWallpaper = 0x2060a0;

bool isIdleWidget(const AppWindow& w) {
    return w.width == 240 && w.height == 383;
}

TEST(StatusItemOnX, ATrayHostStartedLaterShowsTheIconWhoseMenuBringsBackTheWidget) {
    AppDriver driver({.artefacts = "status-item", .permissionScreenSeen = true});
    driver.launch();
    driver.paintDesktop(kWallpaper);
    ASSERT_TRUE(driver.signIn(
        {AuthenticationView::kSignInButtonCentre.x(), AuthenticationView::kSignInButtonCentre.y()}));
    ASSERT_TRUE(driver.waitForWindow("Widget", 30s, isIdleWidget));

    // The tray host comes after the program: the icon goes into it all the same.
    TrayHost tray(driver);
    const auto icon = tray.waitForIcon();
    ASSERT_TRUE(icon) << "the icon never went into the tray";
    // The icon is drawn: its white mark shows against the tray. The program draws it once the host has
    // docked and sized its window, which under load comes a moment after the docking seen above.
    const auto white = [&] {
        const QImage area = driver.screenArea(icon->x, icon->y, icon->width, icon->height);
        int count = 0;
        for (int y = 0; y < area.height(); ++y) {
            for (int x = 0; x < area.width(); ++x) {
                count += qGray(area.pixel(x, y)) > 200 ? 1 : 0;
            }
        }
        return count;
    };
    EXPECT_TRUE(driver.waitFor([&] { return white() > 20; }, 10s))
        << "no icon drawn at " << icon->x << "," << icon->y << ": " << white() << " white pixels";
    driver.screenshot("icon-in-the-tray");
    EXPECT_EQ(driver.appOutput().find("Cannot open file"), std::string::npos)
        << "the icon's file was not found";

    // The settings send the widget away.
    ASSERT_TRUE(driver.clickIn("Widget", RecordingWidgetViews::kMenuButtonCentre.x(),
                               RecordingWidgetViews::kMenuButtonCentre.y()));
    const auto panel = driver.waitForWindow("quorvia", 10s, [](const AppWindow& w) {
        return w.overrideRedirect && w.height == MainMenu::kPanelHeight;
    });
    ASSERT_TRUE(panel) << "the main menu did not open";
    driver.clickIn(*panel, MainMenu::kSettingsRowCentre.x(),
                   MainMenu::kSettingsRowCentre.y() + int(MenuPlacement::kVerticalPadding));
    ASSERT_TRUE(driver.waitForWindow("Settings"));
    ASSERT_TRUE(driver.waitUntilWindowGone("Widget"));

    // A click on the icon opens the menu; its first row, "Open Quorvia", brings the widget back.
    const auto menu = tray.openStatusMenu();
    ASSERT_TRUE(menu) << "the status menu did not open";
    driver.screenshot("status-menu");
    tray.chooseOpen(*menu);
    const auto back = driver.waitForWindow("Widget", 30s, isIdleWidget);
    driver.screenshot("widget-back");
    EXPECT_TRUE(back) << "Open Quorvia did not bring the widget back";
    EXPECT_FALSE(tray.statusMenu()) << "the menu stayed open";
}

} // namespace
} // namespace qv::test
