// The menu framework offscreen: the keyboard table of the manager, the back stack of the navigation state on
// the manual clock, where a panel goes, and when a label's click opens or closes its menu.

#include "widget/menus/MenuNavigation.h"
#include "widget/menus/PanelMenu.h"
#include "widget/menus/PanelMenuManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include "platform/async/Clock.h"
#include "platform/async/ManualExecutor.h"
#include "support/ui/QtTestApp.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A manager over a centre of its own, its announced selections collected.
struct ManagerWorld {
    // Members go in reverse order: the token first, then the list its callback fills, then the
    // manager, and the centre last, so neither the manager nor the token outlives the centre.
    NotificationCenter center;
    PanelMenuManager manager;
    std::vector<std::int64_t> announced;
    ObserverToken token;
    ManagerWorld() {
        manager.setNotificationCenter(&center);
        token = center.addObserver(MenuNotification::selectionChanged, [this](const Notification& n) {
            // A notification without an index is recorded as -100, which can be mistaken neither
            // for a row nor for the -1 of "nothing selected".
            announced.push_back(menuRowIndex(n).value_or(-100));
        });
    }
    /// `rows` rows registered (each action notes its index in `ran`), the selection at `selected`.
    void rows(int count, std::int64_t selected, std::vector<std::int64_t>* ran = nullptr) {
        manager.open(std::make_unique<MenuPanel>(), {});
        for (int i = 0; i < count; ++i) {
            // The action keeps the pointer itself, so the vector behind `ran` must live as long as
            // a key can still run the row.
            manager.registerItem(i, [ran, i] {
                if (ran) {
                    ran->push_back(i);
                }
            });
        }
        // An opened menu already has -1, nothing selected, so that value needs no call.
        if (selected != -1) {
            manager.selectItem(selected);
        }
        // Drops what the setup announced, leaving only what the test's own keys cause.
        announced.clear();
    }
};

TEST(PanelMenuManagerTests, NavigationKeysMoveTheSelectionAroundTheRows) {
    struct Case {
        // `from` and `to` are row indices, with -1 in `from` for no selection yet; the last row of
        // five is 4.
        int rows;
        std::int64_t from;
        int key;
        bool shift;
        std::int64_t to;
    };
    using K = int;
    const K down = MenuKey::downArrow, up = MenuKey::upArrow, tab = MenuKey::tab;
    const std::vector<Case> cases = {
        // Nothing selected yet: forward gives the first row, backward the last.
        {5, -1, down, false, 0},
        {5, -1, tab, false, 0},
        {5, -1, up, false, 4},
        {5, -1, tab, true, 4},
        {1, -1, up, false, 0},
        {1, -1, down, false, 0},
        // Wrapping at both ends, Tab as Down and Shift-Tab as Up.
        {5, 4, down, false, 0},
        {5, 4, tab, false, 0},
        {5, 0, up, false, 4},
        {5, 0, tab, true, 4},
        {5, 2, down, false, 3},
        {5, 2, up, false, 1},
        {1, 0, down, false, 0},
        {1, 0, up, false, 0},
    };
    for (const auto& c : cases) {
        // A new world for each case keeps the selection and the announcements of one case out of
        // the next.
        ManagerWorld world;
        world.rows(c.rows, c.from);
        EXPECT_TRUE(world.manager.handleMenuKey(c.key, c.shift ? MenuKey::shiftFlag : 0));
        const std::string name = "rows " + std::to_string(c.rows) + " from " + std::to_string(c.from) +
                                 " key " + std::to_string(c.key) + (c.shift ? "+shift" : "");
        EXPECT_EQ(world.manager.selectedIndex(), c.to) << name;
        // Exactly one announcement is expected per key, even with a single row, where Down from 0
        // lands on 0 again.
        EXPECT_EQ(world.announced, std::vector<std::int64_t>{c.to}) << name;
    }
}

TEST(PanelMenuManagerTests, ReturnRunsOnlyTheSelectedRowsActionAndEveryMenuKeyIsConsumed) {
    ManagerWorld world;
    std::vector<std::int64_t> ran;
    world.rows(3, -1, &ran);
    EXPECT_TRUE(world.manager.handleMenuKey(MenuKey::returnKey, 0))
        << "nothing selected: consumed, runs nothing";
    world.manager.selectItem(1);
    EXPECT_TRUE(world.manager.handleMenuKey(MenuKey::returnKey, 0));
    EXPECT_EQ(ran, std::vector<std::int64_t>{1});
    EXPECT_EQ(world.manager.selectedIndex(), 1) << "Return moves nothing";

    // A row that went keeps counting: moving onto it highlights it, Return there does nothing.
    world.manager.unregisterItem(2);
    // The count is the highest index registered since the last reset plus one, not the number of
    // rows with an action: here only 0 and 1 still have one, yet the count stays 3.
    EXPECT_EQ(world.manager.menuItemCount(), 3);
    world.manager.handleMenuKey(MenuKey::downArrow, 0);
    EXPECT_EQ(world.manager.selectedIndex(), 2);
    world.manager.handleMenuKey(MenuKey::returnKey, 0);
    EXPECT_EQ(ran, std::vector<std::int64_t>{1});

    // Without rows, the navigation keys are still taken from the program; other keys pass.
    world.manager.resetItems();
    // Cleared after the reset, so that the check below concerns only the three keys.
    world.announced.clear();
    for (int key : {MenuKey::downArrow, MenuKey::upArrow, MenuKey::tab}) {
        EXPECT_TRUE(world.manager.handleMenuKey(key, 0));
    }
    EXPECT_TRUE(world.announced.empty());
    EXPECT_FALSE(world.manager.handleMenuKey(49, 0)) << "space is not the menu's";
}

TEST(PanelMenuManagerTests, EscapeThroughTheApplicationClosesThePanelAndTheNextKeyReachesTheProgram) {
    ManagerWorld world;
    // Set before the menu opens; the manager holds monitors while a panel is open and lets them go
    // on closing, as the two hasMonitors() checks show.
    world.manager.setInProcessMonitors(applicationEventMonitors());
    QLineEdit field;
    field.show();
    world.rows(2, -1);
    // A QPointer turns null when the panel is deleted, which lets the test check the deletion
    // without touching a dead object.
    QPointer<MenuPanel> panel = world.manager.currentMenuPanel();
    panel->show();
    ASSERT_TRUE(world.manager.hasMonitors());

    // Sent to the line edit, not to the panel: the arrow has to be caught on its way through the
    // application. From no selection, Down gives row 0.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(&field, &down);
    EXPECT_EQ(world.manager.selectedIndex(), 0) << "the open menu takes the arrow";

    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(panel, &escape);
    EXPECT_EQ(world.manager.currentMenuPanel(), nullptr);
    EXPECT_FALSE(world.manager.hasMonitors());
    // Closing only schedules the panel's deletion, so the pending events must run before the
    // pointer can be null.
    settleEvents();
    EXPECT_TRUE(panel.isNull()) << "the closed panel is let go";

    QKeyEvent typed(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(&field, &typed);
    EXPECT_EQ(field.text(), QStringLiteral("a"));
}

TEST(PanelMenuManagerTests, DismissTwiceLeavesTheClosedStateAndThePanelLevelIsFixed) {
    ManagerWorld world;
    world.rows(3, 2);
    world.manager.setCurrentMenuID("menu");
    world.manager.dismiss();
    world.manager.dismiss();
    EXPECT_EQ(world.manager.currentMenuPanel(), nullptr);
    EXPECT_FALSE(world.manager.currentMenuID());
    // The closed state has selection 0, unlike an opened menu, which starts at -1.
    EXPECT_EQ(world.manager.selectedIndex(), 0);
    EXPECT_EQ(world.manager.menuItemCount(), 0);
    EXPECT_FALSE(world.manager.hasAction(0));

    MenuPanel panel;
    // Whatever level is asked for, the panel keeps kLevel, so no caller can move it below or above
    // its layer.
    for (int level : {0, 25, 1000, 2000}) {
        panel.setLevel(level);
        EXPECT_EQ(panel.level(), MenuPanel::kLevel);
    }
}

// ---- navigation ----

struct NavigationWorld {
    // The order matters: `state` is built from the addresses of the manager, the executor and the
    // clock, so these come before it and outlive it. The token comes last because its callback
    // writes to `reregistered`.
    ManagerWorld managed;
    ManualExecutor main;
    ManualClock clock;
    MenuNavigationState state{&managed.manager, &main, &clock};
    std::vector<std::string> reregistered;
    ObserverToken token =
        managed.center.addObserver(MenuNotification::forceReregistration,
                                   [this](const Notification&) { reregistered.push_back("again"); });
    // Passing the executor lets the work that falls due run as the time moves, so a test can check
    // the effect straight after the call.
    void advance(Clock::Duration d) { clock.advance(d, main); }
};

TEST(MenuNavigationTests, BackReturnsThroughTheStackAndTheRowsComeBackAfterTheirDelays) {
    NavigationWorld world;
    PanelMenuManager& manager = world.managed.manager;
    manager.registerItem(0, [] {});
    // Navigating pushes the page being left. The first call pushes main and the second pushes
    // workspaceList, so the stack is [main, workspaceList] with workspaceList shown.
    world.state.navigate({MenuPage::Kind::workspaceList});
    world.state.navigate({MenuPage::Kind::workspaceList});
    EXPECT_EQ(world.state.navigationStack.get().size(), 2u) << "the page shown is pushed again";
    EXPECT_EQ(manager.menuItemCount(), 0) << "a page change clears the rows";

    manager.registerItem(1, [] {});
    world.managed.announced.clear();
    // Pops workspaceList, so the page kind stays the same and only main is left on the stack. The
    // row registered above is cleared here too.
    world.state.goBack();
    EXPECT_EQ(world.state.currentPage.get().kind, MenuPage::Kind::workspaceList);
    EXPECT_EQ(manager.menuItemCount(), 0);
    // The return runs in two steps: at 300 ms the rows are asked to register again, and at 400 ms
    // the first row is selected. The 299 ms and 1 ms steps pin the first boundary. The selection
    // has to come second, since until the rows are back there is nothing for it to land on.
    world.advance(299ms);
    EXPECT_TRUE(world.reregistered.empty());
    world.advance(1ms);
    EXPECT_EQ(world.reregistered.size(), 1u);
    EXPECT_TRUE(world.managed.announced.empty());
    world.advance(100ms);
    EXPECT_EQ(world.managed.announced, std::vector<std::int64_t>{0});

    world.state.goBack();
    EXPECT_EQ(world.state.currentPage.get().kind, MenuPage::Kind::main);
    world.advance(1s);
    // Registering index 3 alone after the clearing makes the count 4, a value that a mistaken
    // reset would turn into 0.
    manager.registerItem(3, [] {});
    world.reregistered.clear();
    world.state.goBack(); // empty stack
    world.advance(1s);
    EXPECT_TRUE(world.reregistered.empty());
    EXPECT_EQ(manager.menuItemCount(), 4) << "nothing was reset";

    // Leaves main first, so that reset() has both a page and a stack entry to clear.
    world.state.navigate({MenuPage::Kind::duringRecording});
    world.state.reset();
    EXPECT_EQ(world.state.currentPage.get().kind, MenuPage::Kind::main);
    EXPECT_TRUE(world.state.navigationStack.get().empty());
    // Custom pages share a kind, so equality must also take in their name.
    EXPECT_TRUE(MenuPage::custom("a") == MenuPage::custom("a"));
    EXPECT_FALSE(MenuPage::custom("a") == MenuPage::custom("b"));
}

TEST(MenuNavigationTests, RowsRegisterWhenShownAndFollowTheAnnouncedSelection) {
    NavigationWorld world;
    PanelMenuManager& manager = world.managed.manager;
    int ran = 0;
    QWidget page;
    // The page owns the row, and the row registers itself under index 2 when the page is shown.
    // With no rows 0 and 1, the count still becomes 3.
    auto* row = new MenuListItem(
        {"A title far too long to fit in the row", std::nullopt, std::nullopt, false}, [&] { ++ran; }, 2,
        &manager, &page);
    page.resize(120, 40);
    page.show();
    EXPECT_EQ(manager.menuItemCount(), 3);
    manager.selectItem(2);
    EXPECT_TRUE(row->isKeyboardSelected());
    world.managed.center.post(MenuNotification::selectionChanged); // no index: changes nothing
    EXPECT_TRUE(row->isKeyboardSelected());
    manager.handleMenuKey(MenuKey::returnKey, 0);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(row->showsCheckmark());
    // Hiding the page withdraws the row's action, so Return cannot run a row that is no longer on
    // show.
    page.hide();
    EXPECT_FALSE(manager.hasAction(2));
}

// ---- placement ----

TEST(MenuPlacementTests, ThePanelStaysBesideTheLabelAndInsideTheUsableArea) {
    // The first rectangle is the whole screen, the second the part a panel may use. Here the
    // usable part ends at 1050, 30 short of the screen, and that difference decides the "manual
    // position near the bottom" case.
    const MenuPlacement::Screen screen{{0, 0, 1920, 1080}, {0, 0, 1920, 1050}};
    const MenuPlacement::Screen second{{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}};
    // `label` and `manual` are relative to the window's corner, `fit` is the size the content
    // wants, and `expected` is in global coordinates.
    struct Case {
        const char* name;
        QRectF window;
        QRectF label;
        QSizeF fit;
        std::optional<QPointF> manual;
        QRectF expected;
    };
    // In the first case x is 100 + 10 = 110 and y is 100 + 10 + 25 + 2 = 137, two points below the
    // label. The width is the largest of content 150, label 25 and the minimum 210; the height is
    // 50 plus 4 above and below. At the right edge, 1800 + 250 would pass 1920, so the panel ends
    // with the label: 1825 - 250 = 1575. When the label itself ends at 1925, the panel stops 5
    // short of the edge: 1920 - 5 - 250 = 1665.
    const std::vector<Case> cases = {
        {"narrow content and label give 210",
         {100, 100, 240, 383},
         {10, 10, 25, 25},
         {150, 50},
         {},
         {110, 137, 210, 58}},
        {"a wide label widens it",
         {100, 100, 400, 383},
         {0, 10, 300, 25},
         {150, 50},
         {},
         {100, 137, 300, 58}},
        {"content wider than 210",
         {100, 100, 240, 383},
         {10, 10, 25, 25},
         {250, 394},
         {},
         {110, 137, 250, 402}},
        {"right edge: ends with the label",
         {1600, 100, 240, 383},
         {200, 10, 25, 25},
         {250, 394},
         {},
         {1575, 137, 250, 402}},
        {"right edge: 5 inside the area",
         {1880, 100, 40, 40},
         {20, 10, 25, 25},
         {250, 394},
         {},
         {1665, 137, 250, 402}},
        {"left edge: 5 inside",
         {1950, 100, 240, 383},
         {10, 10, 25, 25},
         {250, 394},
         QPointF(-50, 40),
         {1925, 140, 250, 402}},
        {"bottom: opens above", {100, 800, 240, 240}, {10, 10, 25, 25}, {250, 394}, {}, {110, 406, 250, 402}},
        {"manual position",
         {100, 100, 240, 383},
         {10, 10, 25, 25},
         {250, 100},
         QPointF(20, 40),
         {120, 140, 250, 108}},
        {"manual position near the bottom",
         {100, 900, 240, 100},
         {10, 10, 25, 25},
         {250, 100},
         QPointF(20, 60),
         {120, 800, 250, 108}},
        {"no screen holds it: beside the mouse",
         {-3000, 100, 240, 383},
         {10, 10, 25, 25},
         {250, 394},
         {},
         {490, 520, 250, 402}},
    };
    // Opening above puts the panel's bottom two points over the label's top: 810 - 2 - 402 = 406.
    // The manual case near the bottom does the same: 960 + 108 = 1068 passes the usable 1050, so y
    // becomes 910 - 2 - 108 = 800, while x keeps the manual 100 + 20 = 120.
    for (const auto& c : cases) {
        MenuPlacement placement;
        placement.window = c.window;
        placement.label = c.label;
        placement.fit = c.fit;
        // The second screen begins at x 1920. A manual x of 1950 - 50 = 1900 lies left of it, so
        // the panel moves to 1920 + 5 = 1925 and not onto the first screen.
        placement.screens = {screen, second};
        // Used only by the last case, whose window is on neither screen: the panel goes 10 left of
        // and 20 below the mouse, to (490, 520).
        placement.mouse = {500, 500};
        placement.manualPosition = c.manual;
        EXPECT_EQ(placement.frame(), c.expected) << c.name;
    }
}

// ---- opening and closing ----

struct MenuWorld {
    // Holds what the menus point to, so a test declares it before the widgets that own the menus;
    // those then go first.
    ManagerWorld managed;
    ManualExecutor main;
    ManualClock clock;
    // Counts how often a menu asked for its content, so a test can tell that a failed opening
    // built none.
    int built = 0;
    PanelMenu* makeMenu(QWidget* parent) {
        PanelMenu::Options options;
        // A manager of the test's own keeps an open menu or a selection from leaking into another
        // test.
        options.manager = &managed.manager;
        options.mainExecutor = &main;
        options.clock = &clock;
        auto* label = new QLabel(QStringLiteral("menu"));
        label->setFixedSize(40, 20);
        return new PanelMenu(
            label,
            [this] {
                ++built;
                auto* content = new QWidget;
                // With the panel's minimum width and its margins, this content gives a panel of
                // 210 by 68.
                content->setFixedSize(100, 60);
                return content;
            },
            options, parent);
    }
};

TEST(PanelMenuTests, TheMenuOpensAgainstItsOwnWindowAndAFailedOpeningLeavesNothingOpen) {
    MenuWorld world;
    PanelMenuManager& manager = world.managed.manager;
    // Never shown, so the label has no window on screen to open against. The toggle must stop
    // before it builds content or records a menu ID.
    QWidget hidden;
    PanelMenu* orphan = world.makeMenu(&hidden);
    orphan->toggleMenu();
    EXPECT_FALSE(manager.currentMenuID()) << "nothing shown, nothing open";
    EXPECT_EQ(world.built, 0);

    QWidget own;
    own.setGeometry(300, 200, 200, 100);
    PanelMenu* menu = world.makeMenu(&own);
    menu->move(20, 30);
    own.show();
    QWidget other; // another of the program's windows has the keys
    other.setGeometry(900, 600, 200, 100);
    other.show();
    other.activateWindow();
    // Activation arrives through events. Without the wait the menu could open while `own` was
    // still active, and the test would not tell the label's window from the active one.
    ASSERT_TRUE(runUntil([&] { return QApplication::activeWindow() == &other; }));
    menu->toggleMenu();
    ASSERT_NE(manager.currentMenuPanel(), nullptr);
    EXPECT_EQ(manager.currentMenuID(), menu->menuID());
    const QPoint label = menu->label()->mapTo(&own, QPoint(0, 0));
    // The 20 is the label's fixed height and the 2 the gap below it. Working from `own` shows that
    // the active window at (900, 600) has no part in the position.
    EXPECT_EQ(manager.currentMenuPanel()->geometry(),
              QRect(own.geometry().x() + label.x(), own.geometry().y() + label.y() + 20 + 2, 210, 68));
    EXPECT_EQ(manager.selectedIndex(), -1);

    menu->toggleMenu();
    EXPECT_EQ(manager.currentMenuPanel(), nullptr) << "its own label closes it";
}

TEST(PanelMenuTests, AnOutsideClickClosesTheMenuAndItsLabelIgnoresTheClickForHalfASecond) {
    MenuWorld world;
    PanelMenuManager& manager = world.managed.manager;
    QWidget own;
    own.setGeometry(300, 200, 200, 100);
    PanelMenu* menu = world.makeMenu(&own);
    PanelMenu* second = world.makeMenu(&own);
    second->move(100, 0);
    own.show();
    // Receives the manager's handler for mouse presses, so the test can play an outside click by
    // calling it with a global point.
    std::function<void(QPoint)> outside;
    InProcessMonitors monitors;
    monitors.mouse = [&](std::function<void(QPoint)> handler) {
        outside = handler;
        // The returned pointer stands for the running monitor. Releasing this one does nothing, so
        // `outside` can still be called after the menu has closed.
        return std::make_shared<int>(0);
    };
    manager.setInProcessMonitors(monitors);

    menu->toggleMenu();
    const QRect panel = manager.currentMenuPanel()->geometry();
    outside(panel.center());
    EXPECT_NE(manager.currentMenuPanel(), nullptr) << "a click inside the panel leaves it open";

    outside(QPoint(10, 10));
    EXPECT_EQ(manager.currentMenuPanel(), nullptr);
    // An outside press on the label itself would close the menu first and then reach the label,
    // which would open it again; ignoring that click makes the label work as a toggle.
    EXPECT_TRUE(menu->ignoresNextClick());
    menu->toggleMenu(); // the same click reaching the label
    EXPECT_EQ(manager.currentMenuPanel(), nullptr);

    // Each round opens the menu, closes it from outside and then clicks the label at a chosen
    // time: at 499 ms the click is swallowed, at 500 ms it opens the menu.
    menu->toggleMenu();
    outside(QPoint(10, 10));
    world.clock.advance(499ms, world.main);
    menu->toggleMenu();
    EXPECT_EQ(manager.currentMenuPanel(), nullptr) << "within 0.5 s";
    menu->toggleMenu();
    outside(QPoint(10, 10));
    world.clock.advance(500ms, world.main);
    menu->toggleMenu();
    EXPECT_NE(manager.currentMenuPanel(), nullptr) << "after 0.5 s";

    // Another menu's label: the first closes and the second opens with the one click.
    outside(second->mapToGlobal(QPoint(1, 1)));
    // Only the menu that was closed ignores clicks, so the second label answers at once.
    second->toggleMenu();
    EXPECT_EQ(manager.currentMenuID(), second->menuID());
    // The manager in `world` outlives `own` and the menus, so the panel is closed while they still
    // exist.
    manager.dismiss();
}

} // namespace
} // namespace qv
