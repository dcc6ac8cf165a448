// The workspace page against the fake backend over loopback HTTP (switching, a failed fetch, a safe name that
// would leave its path segment).

// The API fixture first: it includes the async combinators, whose names Qt's keyword macros would clash with.
#include "core/api/ApiTestFixture.h"

#include "MenuTestWorld.h"

#include "core/foundation/Preferences.h"
#include "local-backend/FakeBackend.h"
#include "support/TempDir.h"
#include "widget/menus/MenuPages.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <thread>

#include <unistd.h>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// Drives the menu's workspace page through an API service pointed at a fake backend on loopback,
// so a fetch ends at a moment the tests have to wait for. A test may script replies first, then
// calls start(), which signs in, builds the model and the menu and waits out the fetch made at
// creation. From there it opens the menu, picks rows with choose() as the keyboard would, and
// polls fetchesEnded() through pump() to learn that a further fetch is over.
class WorkspacePageTest : public ::testing::Test {
protected:
    using Route = FakeBackend::Route;

    FakeBackend backend_;
    ApiWorld api_{backend_.apiEndpoint()};
    ViewModelWorld world;
    LogCapture logs;
    std::unique_ptr<MenuTestWorld> menus;
    std::size_t succeeded_ = 0;
    ObserverToken checks_;

    /// Workspace fetches of the model that have ended, well or not.
    std::size_t fetchesEnded() {
        // A failed fetch is counted by its log line, a successful one by the observer that start()
        // puts on lastWorkspaceCheck. The sum lets a test wait for either outcome: after two
        // scripted failures it is 2 while succeeded_ is still 0.
        std::size_t failed = 0;
        for (const auto& text : logs.texts()) {
            failed += text.find("[WidgetViewModel] fetchWorkspace ") != std::string::npos;
        }
        return failed + succeeded_;
    }

    // The token and the list have to be in place before make(), because the model fetches as it is
    // created. Waiting for that fetch gives each test a count of 1 to go on from.
    void start(std::vector<BackendWorkspace> list) {
        waitUntilServing(backend_);
        APIService::storeToken(backend_.issueSessionToken("user-1", "ann@example.com"));
        backend_.setWorkspaces(std::move(list));
        world.api = api_.releaseService();
        world.make();
        checks_ = world.model->lastWorkspaceCheck.observe([this](const auto&) { ++succeeded_; });
        menus = std::make_unique<MenuTestWorld>(world);
        ASSERT_TRUE(pump([&] { return fetchesEnded() == 1; })) << "the fetch at creation";
    }
    void TearDown() override { menus.reset(); }

    bool pump(const std::function<bool()>& done) { return world.pumpUntil(done); }
    void choose(int index) {
        ASSERT_NE(menus->row(index), nullptr) << "row " << index;
        menus->manager.selectItem(index);
        menus->manager.handleMenuKey(MenuKey::returnKey, 0);
        world.settle();
    }
    QString workspaceRowTitle() { return menus->menu->mainRow(3)->findChildren<QLabel*>().back()->text(); }
};

TEST_F(WorkspacePageTest, ChoosingAWorkspaceSavesItAndTheRowOpensItsPageWithTheSafeNameAsOneSegment) {
    start({{"ws-a", "Alpha", "alpha", ""}, {"ws-b", "Hostile", "a/b?c#d", ""}});
    world.clock.advance(61s); // the list is old enough to be fetched again
    menus->open();
    EXPECT_EQ(workspaceRowTitle(), QStringLiteral("Alpha")) << "the first of the list was saved";
    backend_.setWorkspaces(
        {{"ws-a", "Alpha", "alpha", ""}, {"ws-b", "Hostile", "a/b?c#d", ""}, {"ws-c", "Gamma", "gamma", ""}});
    choose(2);
    EXPECT_EQ(menus->pageRows(), (std::vector<std::string>{"Alpha *", "Hostile"}))
        << "shown before the fetch";
    ASSERT_TRUE(pump([&] { return fetchesEnded() == 2; }));
    EXPECT_EQ(menus->pageRows().size(), 3u);
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 2u);

    // The same index means another row now: on the main page 2 opened the list, here 0 is Back and
    // the workspaces follow, so 2 is Hostile.
    choose(2);
    EXPECT_EQ(menus->menu->navigationState().currentPage.get().kind, MenuPage::Kind::main);
    EXPECT_EQ(savedWorkspace<Workspace>(*world.defaults)->id, "ws-b");
    EXPECT_EQ(workspaceRowTitle(), QStringLiteral("Hostile"));
    EXPECT_NE(menus->manager.currentMenuPanel(), nullptr) << "the menu stays open";
    world.clock.advance(400ms, world.main); // the main page's rows register again after going back
    choose(3);
    EXPECT_EQ(menus->opened,
              (std::vector<std::string>{"dismissPanel", "https://quorvia.example/workspace/a%2Fb%3Fc%23d"}));
}

TEST_F(WorkspacePageTest, AFailedFetchLeavesThePageWithItsBackRowAlone) {
    // One reply is for the fetch at creation, the other for the fetch on opening the page. Both
    // are queued before start(), which already uses up the first.
    backend_.script(Route::Workspaces, Reply::json(500, {{"message", "down"}}));
    backend_.script(Route::Workspaces, Reply::json(500, {{"message", "down"}}));
    start({{"ws-a", "Alpha", "alpha", ""}});
    menus->open();
    choose(2);
    ASSERT_TRUE(pump([&] { return fetchesEnded() == 2; }));
    EXPECT_TRUE(menus->pageRows().empty());
    EXPECT_EQ(menus->manager.menuItemCount(), 1);
    EXPECT_EQ(workspaceRowTitle(), QStringLiteral("Default Workspace"));
}

} // namespace
} // namespace qv::test
