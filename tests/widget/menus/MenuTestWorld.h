#pragma once

// The main menu over the view model's doubles (ViewModelWorld), with every way out of the menu noted: the
// pages it opens, the windows it opens and focuses, the dismiss-panel calls, the quit and the teleprompter.

#include "ViewModelWorld.h"

#include "widget/menus/MainMenu.h"
#include "widget/menus/MenuNavigation.h"
#include "widget/menus/PanelMenuManager.h"
#include "widget/teleprompter/TeleprompterController.h"

namespace qv::test {

class SpyTeleprompter final : public TeleprompterController {
public:
    bool visible = false;
    std::vector<std::string> calls; // "show", "toggle"
    void installGlobalShortcuts(ViewModelResolver) override {}
    bool isVisible() const override { return visible; }
    void show(WidgetViewModel&) override {
        calls.push_back("show");
        visible = true;
    }
    void toggle(WidgetViewModel&) override {
        calls.push_back("toggle");
        visible = !visible;
    }
    void setOnVisibilityChanged(std::function<void(bool)>) override {}
};

class MenuTestWorld {
public:
    /// `world` must be made (ViewModelWorld::make) before menus are opened.
    explicit MenuTestWorld(ViewModelWorld& world);
    ~MenuTestWorld();

    MainMenuEnvironment environment();
    /// The main menu shown in an open panel of the manager, as the menu button opens it.
    MainMenu& open();
    /// The row of the page shown (main page or the second page) with that index.
    MenuRow* row(int index);
    /// The titles of the second page's rows, marked "*" when checked.
    std::vector<std::string> pageRows();

    ViewModelWorld& world;
    PanelMenuManager manager;
    std::shared_ptr<SpyTeleprompter> teleprompter = std::make_shared<SpyTeleprompter>();
    std::vector<std::string> opened; // URLs, "window <id>", "focus <id>", "dismissPanel", "quit"
    std::string endpoint = "https://quorvia.example";
    std::optional<Error> signOutFailure;
    int signOuts = 0;
    UserInfo user{std::nullopt, std::string("ann@example.com"), std::string("user-1")};
    MainMenu* menu = nullptr;
};

} // namespace qv::test
