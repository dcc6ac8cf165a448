/*
 * Connects a main menu to recording doubles, so that a test can open it in a real panel and read
 * back what it asked for. environment() builds callbacks that append to `opened` or count
 * sign-outs instead of acting, and open() gives the menu made from them to the manager. After that
 * row() and pageRows() search the page on show through `menu`, which is null until open() has run.
 */
#include "MenuTestWorld.h"

#include "widget/menus/MenuNavigation.h"
#include "widget/menus/PanelMenu.h"

#include <QCoreApplication>

#include <QVBoxLayout>

namespace qv::test {

MenuTestWorld::MenuTestWorld(ViewModelWorld& w) : world(w) {
    manager.setNotificationCenter(&world.center);
    manager.setAnimationTime(&world.clock, &world.main);
}

MenuTestWorld::~MenuTestWorld() {
    manager.dismiss();
    // The closed panels go now, while what their rows observe still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

MainMenuEnvironment MenuTestWorld::environment() {
    MainMenuEnvironment env;
    env.model = world.model;
    env.openURL = [this](const std::string& url) {
        opened.push_back(url);
    };
    env.openWindow = [this](WindowID id) {
        opened.push_back("window " + std::string(rawValue(id)));
    };
    env.focusWindow = [this](WindowID id) {
        opened.push_back("focus " + std::string(rawValue(id)));
    };
    env.dismissPanel = [this] {
        opened.push_back("dismissPanel");
    };
    env.terminate = [this] {
        opened.push_back("quit");
    };
    // The failure is read when the menu calls, not when the environment is built, so a test can
    // set `signOutFailure` after open().
    env.signOut = [this] {
        ++signOuts;
        return signOutFailure;
    };
    env.currentUserInfo = [this] {
        return user;
    };
    env.teleprompter = teleprompter;
    env.websiteEndpoint = [this] {
        return endpoint;
    };
    env.defaults = world.defaults.get();
    env.alerts = &world.loggedAlerts;
    env.manager = &manager;
    env.mainExecutor = &world.main;
    // Blocking work shares the manual executor of the main work, so a test drives both from one
    // queue.
    env.blockingExecutor = &world.main;
    env.clock = &world.clock;
    return env;
}

MainMenu& MenuTestWorld::open() {
    manager.dismiss();
    menu = new MainMenu(environment());
    auto panel = makeMenuPanel(menu, PanelMenu::kDefaultRadius,
                               QRect(100, 100, MainMenu::kWidth, MainMenu::kPanelHeight));
    // Taken before the move below empties `panel`; the manager owns it from then on.
    MenuPanel* shown = panel.get();
    manager.setCurrentMenuID("main");
    manager.open(std::move(panel), {});
    shown->show();
    return *menu;
}

MenuRow* MenuTestWorld::row(int index) {
    // The second page wins while it exists, so the same index can mean a different row after
    // navigating.
    QWidget* page = menu->secondPage() ? menu->secondPage() : menu;
    for (auto* row : menuWidgets<MenuRow>(page)) {
        if (row->index() == index && !row->isHidden()) {
            return row;
        }
    }
    return nullptr;
}

std::vector<std::string> MenuTestWorld::pageRows() {
    std::vector<std::string> rows;
    if (!menu->secondPage()) {
        return rows;
    }
    for (auto* item : menuWidgets<MenuListItem>(menu->secondPage())) {
        if (!item->isHidden()) {
            rows.push_back(item->content().title + (item->showsCheckmark() ? " *" : ""));
        }
    }
    return rows;
}

} // namespace qv::test
