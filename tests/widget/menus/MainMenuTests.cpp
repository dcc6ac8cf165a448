// The main menu and its pages over the view model's doubles, offscreen: what each row opens or changes, the
// panel's height by page, the pages' marks and choices, the sign-out, and the look of the pages.

#include "MenuTestWorld.h"

#include "core/foundation/Preferences.h"
#include "coreui/WindowID.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"
#include "widget/menus/MenuPages.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Runs the main menu against in-memory doubles and a clock the tests move by hand, so slides and
// fades can be stopped half way. SetUp() installs a fake user and a fake sign-in before the model
// is made, and TearDown() closes the menu and puts the earlier user provider back, since that one
// is shared by the whole process. A test sets preferences or model state, opens the menu, runs
// rows through choose(), and then reads what the doubles recorded. Row indexes refer to the page
// in view: on a second page 0 is the Back row.
class MainMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        users_ = UserInfoProvider::setShared(std::make_shared<FakeUserInfoProvider>(menus.user));
        world.signIn = std::make_shared<FakeSignIn>(true);
        world.make();
    }
    void TearDown() override {
        menus.manager.dismiss();
        UserInfoProvider::setShared(users_);
    }

    /// Runs row `index` of the page shown, as Return on it does.
    void choose(int index) {
        // The check comes first so that an index beyond the page fails with its number instead of
        // running whatever was selected before. ASSERT_NE leaves only this helper; the calling
        // test goes on.
        MenuRow* row = menus.row(index);
        ASSERT_NE(row, nullptr) << "row " << index;
        menus.manager.selectItem(index);
        EXPECT_TRUE(menus.manager.handleMenuKey(MenuKey::returnKey, 0));
        world.settle();
    }

    ViewModelWorld world;
    // Built from world, so it has to stay declared after it; members are destroyed in reverse
    // order, which lets the menus go first.
    MenuTestWorld menus{world};
    std::shared_ptr<const UserInfoProvider> users_;
};

// Each case gives the row, the saved workspace and the endpoint, and expects the exact sequence of
// recorded actions. Order matters: where a page is opened, dismissPanel comes before the address.
// With an unusable endpoint the menu still closes, but no address follows.
TEST_F(MainMenuTest, EachRowOpensWhatItNamesAndClosesTheMenuOrNot) {
    const Workspace hostile{"ws-9", "Team / Ops", "a/b?c#d", ""};
    struct Case {
        const char* name;
        int row;
        std::optional<Workspace> saved;
        std::string endpoint;
        std::vector<std::string> opened;
        bool staysOpen;
    };
    const std::string site = "https://quorvia.example";
    const std::vector<Case> cases = {
        {"account", 0, {}, site, {"dismissPanel", site + "/account"}, false},
        {"no workspace saved", 3, {}, site, {"dismissPanel", site + "/workspace/default"}, false},
        {"a safe name stays one segment",
         3,
         hostile,
         site,
         {"dismissPanel", site + "/workspace/a%2Fb%3Fc%23d"},
         false},
        {"an endpoint that makes no address opens nothing", 0, {}, "not an address", {"dismissPanel"}, false},
        {"upload management", 4, {}, site, {"window uploads", "focus uploads"}, true},
        {"settings", 8, {}, site, {"dismissPanel", "focus settings", "window settings"}, false},
        {"quit", 9, {}, site, {"quit"}, true},
    };
    // The cases share one preference store, so the saved workspace is set or cleared every time;
    // otherwise the hostile one would still be there for the cases after it. The endpoint is set
    // before open(), and the record is emptied so that it holds this case alone.
    for (const auto& c : cases) {
        if (c.saved) {
            saveWorkspace(*c.saved, *world.defaults);
        } else {
            clearSavedWorkspace(*world.defaults);
        }
        menus.endpoint = c.endpoint;
        menus.opened.clear();
        menus.open();
        choose(c.row);
        EXPECT_EQ(menus.opened, c.opened) << c.name;
        EXPECT_EQ(menus.manager.currentMenuPanel() != nullptr, c.staysOpen) << c.name;
    }
}

TEST_F(MainMenuTest, TheMainPageNamesTheUserAndTheSavedWorkspaceAndShowsTheTeleprompter) {
    saveWorkspace(Workspace{"ws-1", "A workspace name much too long for its row", "long", ""},
                  *world.defaults);
    MainMenu& menu = menus.open();
    EXPECT_EQ(menu.mainRow(0)->accessibleName(), QStringLiteral("Open account"));
    // The rows a person (and the journey test) clicks lie where the menu says.
    for (const auto& [row, centre] :
         {std::pair{4, MainMenu::kUploadManagementRowCentre},
          std::pair{6, MainMenu::kDuringRecordingRowCentre}, std::pair{7, MainMenu::kTeleprompterRowCentre},
          std::pair{8, MainMenu::kSettingsRowCentre}, std::pair{9, MainMenu::kQuitRowCentre}}) {
        // Maps the middle of the row into the menu's own coordinates, the ones the constants are
        // given in. A change to a row's height or to the spacing above it therefore has to be
        // matched in those constants.
        EXPECT_EQ(menu.mainRow(row)->mapTo(&menu, menu.mainRow(row)->rect().center()), centre)
            << "row " << row;
    }
    const auto labels = menu.mainRow(3)->findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    // The label holds the whole name although the row is too narrow for it, so the text can be
    // compared in full here.
    EXPECT_EQ(labels.back()->text(), QStringLiteral("A workspace name much too long for its row"));

    // The menu is opened anew after the address is removed, and the account row then falls back to
    // a fixed word.
    menus.user.email.reset();
    menus.open();
    EXPECT_EQ(menus.menu->mainRow(0)->findChildren<QLabel*>().back()->text(), QStringLiteral("Account"));

    choose(7);
    EXPECT_EQ(menus.teleprompter->calls, std::vector<std::string>{"show"});
    EXPECT_EQ(menus.manager.currentMenuPanel(), nullptr);
    menus.open();
    choose(7);
    EXPECT_EQ(menus.teleprompter->calls, (std::vector<std::string>{"show", "show"}))
        << "already shown: shown again, which rewinds it and docks the widget";
    EXPECT_TRUE(menus.teleprompter->visible);
    EXPECT_EQ(menus.manager.currentMenuPanel(), nullptr);
}

TEST_F(MainMenuTest, ThePanelIsShorterOnTheDuringRecordingPageWithItsTopEdgeKept) {
    MainMenu& menu = menus.open();
    QWidget* panel = menus.manager.currentMenuPanel();
    choose(6);
    // Both rectangles start at 100, 100 and share the width; the height alone differs. Going Back
    // has to restore the full height as well.
    EXPECT_EQ(panel->geometry(), QRect(100, 100, MainMenu::kWidth, MainMenu::kShortPanelHeight));
    EXPECT_EQ(menu.navigationState().currentPage.get().kind, MenuPage::Kind::duringRecording);
    ASSERT_NE(menus.row(0), nullptr) << "the Back row";
    choose(0);
    EXPECT_EQ(panel->geometry(), QRect(100, 100, MainMenu::kWidth, MainMenu::kPanelHeight));
    EXPECT_EQ(menu.secondPage(), nullptr);
}

// The mark follows the model's current quality. SD has no row on this page, so with it no row is
// marked, and the page must cope with that.
TEST_F(MainMenuTest, TheResolutionPageMarksTheCurrentQualityAndAChoiceIsStoredAppliedAndLeft) {
    struct Case {
        Resolution current;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {Resolution::FHD, {"4k UHD Quality", "2k QHD Quality", "1080p FHD Quality *", "720p HD Quality"}},
        {Resolution::SD, {"4k UHD Quality", "2k QHD Quality", "1080p FHD Quality", "720p HD Quality"}},
    };
    for (const auto& c : cases) {
        world.model->currentQuality.set(c.current);
        menus.open();
        choose(5);
        EXPECT_EQ(menus.pageRows(), c.rows);
    }
    // The calls recorded so far come from set-up and from the cases above; without clearing them
    // the count of two at the end would be off.
    world.camera->calls.clear();
    for (int pass = 0; pass < 2; ++pass) { // the same choice twice still stores and applies it
        menus.open();
        choose(5);
        // Index 2 is the second quality, because Back takes index 0: 1 is 4k, 2 is 2k QHD.
        choose(2);
        EXPECT_EQ(savedRecordingQuality(*world.defaults), Resolution::QHD);
        EXPECT_EQ(world.model->currentQuality.get(), Resolution::QHD);
        EXPECT_EQ(menus.menu->navigationState().currentPage.get().kind, MenuPage::Kind::main);
    }
    EXPECT_EQ(world.camera->calls, (std::vector<std::string>{"updateResolution", "updateResolution"}));
}

TEST_F(MainMenuTest, TheDuringRecordingSwitchesFollowTheirPreferencesAndMoveCameraAsksFirst) {
    menus.open();
    choose(6);
    EXPECT_EQ(menus.pageRows(), (std::vector<std::string>{"Annotation tool", "System sound", "Move Camera"}));
    // Both switches start off, and the page stays open after each choice, so the marks can be read
    // without opening it again.
    choose(1);
    choose(2);
    EXPECT_EQ(menus.pageRows(),
              (std::vector<std::string>{"Annotation tool *", "System sound *", "Move Camera"}));

    // Turning the tool off while drawing stops the drawing.
    world.annotation->isAnnotating().set(true);
    choose(1);
    EXPECT_FALSE(world.annotation->isAnnotating().get());
    EXPECT_EQ(world.defaults->boolValue("annotationEnabled"), false);

    struct Case {
        bool widgetShown;
        const char* answer;
        bool separately;
        const char* shown;
    };
    // The two cases cover both forms of the question and both answers: a sheet when the widget is
    // visible, a modal alert when it is hidden. Cancel leaves the preference as it was, Turn On
    // writes it.
    for (const Case& c : {Case{true, "Cancel", true, "alert Move the camera while recording? sheet"},
                          Case{false, "Turn On", false, "alert Move the camera while recording? modal"}}) {
        // Removed so that each case starts from the unset preference, which counts as true. The
        // switch is the inverse of the stored value: Move Camera on means recordCameraSeparately
        // is false.
        world.defaults->remove("recordCameraSeparately");
        world.widget->setVisible(c.widgetShown);
        world.log.clear();
        world.alerts.script(c.answer);
        menus.open();
        choose(6);
        choose(3);
        EXPECT_EQ(menus.manager.currentMenuPanel(), nullptr) << "closed before asking";
        EXPECT_EQ(world.log.calls, std::vector<std::string>{c.shown});
        EXPECT_EQ(world.defaults->boolValue("recordCameraSeparately").value_or(true), c.separately)
            << c.answer;
    }
    // Relies on the last case above, which answered Turn On and so left the preference false.
    // Reordering the cases would make this choice ask again.
    menus.open();
    choose(6);
    world.log.clear();
    choose(3); // camera moving on: turning it off asks nothing and keeps the menu
    EXPECT_TRUE(world.log.calls.empty());
    EXPECT_EQ(world.defaults->boolValue("recordCameraSeparately"), true);
    EXPECT_NE(menus.manager.currentMenuPanel(), nullptr);
}

// Runs the same sign-out with and without a failure from the store. The session ends, the menu
// closes and the camera's subscriptions are cancelled both times; the failure adds one alert and
// nothing else is held back by it.
TEST_F(MainMenuTest, ASignOutTheKeyringRefusesStillEndsTheSessionAndSaysSo) {
    for (bool refused : {false, true}) {
        world.signIn->isAuthenticated().set(true);
        menus.signOutFailure =
            refused ? std::optional<Error>(Error("SecretStore", -25308, "locked")) : std::nullopt;
        world.camera->calls.clear();
        world.log.clear();
        menus.open();
        choose(1);
        EXPECT_FALSE(world.signIn->isAuthenticated().get());
        EXPECT_EQ(menus.manager.currentMenuPanel(), nullptr);
        ASSERT_FALSE(world.camera->calls.empty());
        EXPECT_EQ(world.camera->calls.back(), "cancelSubscriptions");
        std::vector<std::string> alerts;
        // The log is shared with other doubles, so only entries that begin with this alert's text
        // are kept; rfind with position 0 matches at the start of the string alone.
        std::copy_if(world.log.calls.begin(), world.log.calls.end(), std::back_inserter(alerts),
                     [](const std::string& call) { return call.rfind("alert Could not", 0) == 0; });
        if (refused) {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0], "alert Could not sign out completely modal");
        } else {
            EXPECT_TRUE(alerts.empty());
        }
    }
}

TEST_F(MainMenuTest, KeysWalkTheMainPageAndReturnOpensTheWorkspacePageAtOnce) {
    // Emptied before the page is opened, so that it shows at once with nothing but Back and has to
    // pick up the list set further down while it is already in view.
    world.model->workspaceMenuItems.set({});
    menus.open();
    EXPECT_EQ(menus.manager.menuItemCount(), 10);
    menus.manager.handleMenuKey(MenuKey::upArrow, 0);
    EXPECT_EQ(menus.manager.selectedIndex(), 9) << "from no selection, Up goes to the last row";
    EXPECT_TRUE(static_cast<MenuRow*>(menus.menu->mainRow(9))->isKeyboardSelected());
    menus.manager.selectItem(2);
    menus.manager.handleMenuKey(MenuKey::returnKey, 0);
    EXPECT_EQ(menus.menu->navigationState().currentPage.get().kind, MenuPage::Kind::workspaceList);
    EXPECT_EQ(menus.manager.menuItemCount(), 1) << "an empty list: the Back row alone";
    world.model->workspaceMenuItems.set(
        {Workspace{"default", "Mine", "mine", ""}, Workspace{"w2", "Team", "t", ""}});
    EXPECT_EQ(menus.pageRows(), (std::vector<std::string>{"Mine *", "Team"}))
        << "the default workspace is marked";
    // Two workspaces and the Back row. The new rows have to be registered with the manager too, or
    // the keys could not reach them.
    EXPECT_EQ(menus.manager.menuItemCount(), 3);
}

TEST_F(MainMenuTest, TheKeysCarryTheFocusToTheSelectedRowOfThePageInView) {
    // Connects the manager to the application's own events, so the keys sent below reach it as
    // events and not through a direct handleMenuKey() call.
    menus.manager.setInProcessMonitors(applicationEventMonitors());
    menus.open();
    MenuPanel* panel = menus.manager.currentMenuPanel();
    panel->activateWindow();
    // Qt reports a focus widget only for the active window, so the focus checks below would fail
    // without this wait.
    ASSERT_TRUE(runUntil([&] { return panel->isActiveWindow(); }));
    // As the window system delivers a key: to the focused widget, else the active window.
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : panel;
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(target, &event);
    };
    struct Step {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
    };
    // Each step goes on from the row the one before it reached: Down from no selection gives 0, Up
    // wraps to 9, Backtab goes to 8, Tab returns to 9 and then wraps to 0, and Down ends on 1.
    const std::vector<Step> steps = {
        {Qt::Key_Down, Qt::NoModifier, 0},       {Qt::Key_Up, Qt::NoModifier, 9},
        {Qt::Key_Backtab, Qt::ShiftModifier, 8}, {Qt::Key_Tab, Qt::NoModifier, 9},
        {Qt::Key_Tab, Qt::NoModifier, 0},        {Qt::Key_Down, Qt::NoModifier, 1}};
    for (const auto& step : steps) {
        press(step.key, step.modifiers);
        EXPECT_EQ(menus.manager.selectedIndex(), step.row);
        EXPECT_EQ(QApplication::focusWidget(), menus.menu->mainRow(step.row)) << "row " << step.row;
    }

    // Focus given to a row some other way selects it.
    menus.menu->mainRow(5)->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(menus.manager.selectedIndex(), 5);

    // On the workspace page, row 0 is its Back row, not the main page's first row slid out of view.
    menus.manager.selectItem(2);
    press(Qt::Key_Return);
    // The whole slide is run so that the workspace page is the one in view. The first Down then
    // lands on its row 0, which shows that the selection of row 2 was not carried over.
    world.clock.advance(MenuNavigationState::kSlideDuration, world.main);
    press(Qt::Key_Down);
    MenuRow* back = menus.row(0);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back, menus.menu->mainRow(0));
    EXPECT_EQ(QApplication::focusWidget(), back);
}

TEST_F(MainMenuTest, ARowsHoverFillFadesInAndOutEased) {
    menus.open();
    MenuRow* row = menus.row(4); // "Upload Management": nothing drawn at its trailing end
    ASSERT_NE(row, nullptr);
    // The row drawn over nothing, so the pixel's opacity is the fill's.
    const auto fill = [&] {
        settleEvents();
        QImage image(row->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        row->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        // Sampled 4 pixels from the right edge at mid height, clear of the title, so that text
        // does not add to the alpha.
        return image.pixelColor(row->width() - 4, row->height() / 2).alpha();
    };
    // White at opacity 0.15 once faded in; half way through the fade, half of it (eased, symmetric).
    const int full = qRound(0.15 * 255);
    EXPECT_EQ(fill(), 0);
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(row->mapToGlobal(QPoint(5, 5))));
    QApplication::sendEvent(row, &enter);
    EXPECT_EQ(fill(), 0) << "the fill fades in, it does not jump";
    world.clock.advance(MenuRow::kHoverFadeDuration / 2, world.main);
    EXPECT_NEAR(fill(), full / 2, 1);
    world.clock.advance(MenuRow::kHoverFadeDuration / 2, world.main);
    EXPECT_EQ(fill(), full);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    // The fade out is taken in the same two halves, so it must pass through the same middle value
    // and end at nothing.
    world.clock.advance(MenuRow::kHoverFadeDuration / 2, world.main);
    EXPECT_NEAR(fill(), full / 2, 1);
    world.clock.advance(MenuRow::kHoverFadeDuration / 2, world.main);
    EXPECT_EQ(fill(), 0);
}

TEST_F(MainMenuTest, ThePagesSlideAcrossOverAQuarterSecondEasedAtBothEnds) {
    MainMenu& menu = menus.open();
    // Selected before the resting picture is taken, so that the highlight on row 2 is in it as
    // well; a picture without it would match none of the later ones.
    menus.manager.selectItem(2);
    const auto picture = [&] {
        settleEvents();
        return menu.grab().toImage();
    };
    // How far the main page has moved left in `image`, judged against its picture at rest.
    const QImage atRest = picture();
    const int h = atRest.height();
    // Finds the smallest offset at which the left half of the image equals a strip of the resting
    // picture, or -1 if none does. Offsets stop at half the width because a strip of that width
    // starting further right would run past the picture's edge.
    const auto shift = [&](const QImage& image) {
        for (int d = 0; d <= MainMenu::kWidth / 2; ++d) {
            if (image.copy(0, 0, MainMenu::kWidth / 2, h) == atRest.copy(d, 0, MainMenu::kWidth / 2, h)) {
                return d;
            }
        }
        return -1;
    };
    const auto slide = MenuNavigationState::kSlideDuration;

    choose(2);
    ASSERT_NE(menu.secondPage(), nullptr) << "the page is there at once";
    EXPECT_EQ(shift(picture()), 0);
    // A quarter of the time must give less than a quarter of the full width, which a slide at
    // constant speed would reach exactly. At half the time the easing is symmetric, so the offset
    // is half the width.
    world.clock.advance(slide / 4, world.main);
    const int quarter = shift(picture());
    EXPECT_GT(quarter, 0);
    EXPECT_LT(quarter, MainMenu::kWidth / 4) << "slow at the start";
    world.clock.advance(slide / 4, world.main);
    const QImage half = picture();
    EXPECT_EQ(shift(half), MainMenu::kWidth / 2);
    world.clock.advance(slide / 2, world.main);
    const QImage arrived = picture();
    EXPECT_EQ(half.copy(MainMenu::kWidth / 2, 0, MainMenu::kWidth / 2, h),
              arrived.copy(0, 0, MainMenu::kWidth / 2, h))
        << "half way, the left half of the new page shows at the right";

    // Back: the page slides out the same way and goes once it is out of view.
    QPointer<QWidget> page = menu.secondPage();
    choose(0);
    world.clock.advance(slide / 2, world.main);
    EXPECT_FALSE(page.isNull()) << "still sliding out";
    world.clock.advance(slide / 2, world.main);
    // Qt carries out deleteLater() from an event loop, and moving the test clock does not run one
    // for it, so the pending deletions are delivered by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page.isNull());
    EXPECT_EQ(menu.secondPage(), nullptr);
}

// ---- the look ----

class MainMenuLook : public MainMenuTest {
protected:
    // Fonts are pinned before the model is made and the menu opened, so the text is laid out the
    // same way in each run. The saved workspace is the third of the list, and one name is too
    // long, which puts both a mark away from the top and a shortened title into the pictures.
    void SetUp() override {
        pinFonts();
        MainMenuTest::SetUp();
        world.model->currentQuality.set(Resolution::FHD);
        world.model->workspaceMenuItems.set({Workspace{"w1", "Design", "design", ""},
                                             Workspace{"w2", "Marketing and a name too long to fit", "m", ""},
                                             Workspace{"w3", "Engineering", "eng", ""}});
        saveWorkspace(Workspace{"w3", "Engineering", "eng", ""}, *world.defaults);
    }
    // Pending events are handled first, so that layout and repaints are finished when the panel is
    // drawn.
    QImage grab() {
        settleEvents();
        return menus.manager.currentMenuPanel()->grab().toImage();
    }
};

TEST_F(MainMenuLook, MainWorkspaceAndResolutionPagesMatchTheirReferences) {
    menus.open();
    // A row is selected so that the reference also covers the look of the keyboard selection.
    menus.manager.selectItem(4);
    EXPECT_TRUE(matchesReference(grab(), "widget/menus", "main-menu"));
    choose(2);
    world.clock.advance(MenuNavigationState::kSlideDuration, world.main); // the page slid into view
    EXPECT_TRUE(matchesReference(grab(), "widget/menus", "workspace-page"));
    choose(0);
    world.clock.advance(400ms, world.main); // the main page's rows register again after going back
    choose(5);
    world.clock.advance(MenuNavigationState::kSlideDuration, world.main);
    EXPECT_TRUE(matchesReference(grab(), "widget/menus", "resolution-page"));
}

} // namespace
} // namespace qv::test
