/*
 * Runs trayer as a child process and works its tray through the driver's view of the windows.
 * openStatusMenu() waits for the icon, clicks its middle and polls for the popup, which
 * chooseOpen() then takes. The driver is held by reference and must outlive this object.
 */
#include "support/app/TrayHost.h"

#include "platform/base/Subprocess.h"
#include "widget/menus/MainMenu.h"

namespace qv::test {

using namespace std::chrono_literals;

// env sets DISPLAY and then replaces itself with trayer under the same pid, which is why
// waitForIcon() can look for windows embedded in host_->pid().
TrayHost::TrayHost(AppDriver& driver)
    : driver_(driver),
      host_(Subprocess::launch("/usr/bin/env", {"DISPLAY=" + driver.display(), "/usr/bin/trayer", "--edge",
                                                "top", "--align", "right", "--widthtype", "request",
                                                "--height", "24", "--SetDockType", "true"})) {}

TrayHost::~TrayHost() {
    host_->terminate();
}

std::optional<AppWindow> TrayHost::waitForIcon(std::chrono::milliseconds limit) {
    std::optional<AppWindow> icon;
    driver_.waitFor(
        [&] {
            const auto embedded = driver_.windowsEmbeddedIn(host_->pid());
            // Until the host has given it its size, the icon is a sliver that takes no click.
            if (embedded.empty() || embedded.front().width < 16) {
                return false;
            }
            icon = embedded.front();
            return true;
        },
        limit);
    return icon;
}

std::optional<AppWindow> TrayHost::statusMenu() const {
    for (const AppWindow& w : driver_.windows()) {
        // The menu is told apart by shape alone, and the first match in the driver's order wins.
        if (w.overrideRedirect && w.height != MainMenu::kPanelHeight && w.height > 200) {
            return w;
        }
    }
    return std::nullopt;
}

std::optional<AppWindow> TrayHost::openStatusMenu(std::chrono::milliseconds limit) {
    // The limit counts for each wait separately: with 10 seconds the call can take about 20.
    const auto icon = waitForIcon(limit);
    if (!icon) {
        return std::nullopt;
    }
    driver_.clickIn(*icon, icon->width / 2, icon->height / 2);
    std::optional<AppWindow> menu;
    driver_.waitFor([&] { return (menu = statusMenu()).has_value(); }, limit);
    return menu;
}

void TrayHost::chooseOpen(const AppWindow& menu) {
    driver_.clickIn(menu, menu.width / 2, 14);
}

} // namespace qv::test
