// The workspace page against the fake backend over loopback HTTP (switching, a failed fetch, a safe name that
// would leave its path segment), and the sign-out against a Secret Service that refuses to delete the token.

// The API fixture first: it includes the async combinators, whose names Qt's keyword macros would clash with.
#include "core/api/ApiTestFixture.h"

#include "MenuTestWorld.h"

#include "core/foundation/Preferences.h"
#include "local-backend/FakeBackend.h"
#include "platform/base/Subprocess.h"
#include "support/DBusDaemon.h"
#include "support/TempDir.h"
#include "widget/menus/MenuPages.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

class WorkspacePageTest : public ::testing::Test {
protected:
    using Route = FakeBackend::Route;

    FakeBackend backend_;
    ApiWorld api_{backend_.apiEndpoint()};
    ViewModelWorld world;
    std::unique_ptr<MenuTestWorld> menus;

    void start(std::vector<BackendWorkspace> list) {
        waitUntilServing(backend_);
        APIService::storeToken(backend_.issueSessionToken("user-1", "ann@example.com"));
        backend_.setWorkspaces(std::move(list));
        world.api = api_.releaseService();
        world.make();
        menus = std::make_unique<MenuTestWorld>(world);
        ASSERT_TRUE(pump([&] { return backend_.requestCount(Route::Workspaces) == 1; }))
            << "the fetch at creation";
    }
    void TearDown() override { menus.reset(); }

    /// Runs the main executor until `done` holds (the fetch crosses the HTTP thread); false after 10 s.
    bool pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            if (!world.main.runOne()) {
                std::this_thread::sleep_for(1ms);
            }
        }
        world.settle();
        return true;
    }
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
    ASSERT_TRUE(pump([&] { return menus->pageRows().size() == 3; }));
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 2u);

    choose(2);
    EXPECT_EQ(menus->menu->navigationState().currentPage.get().kind, MenuPage::Kind::main);
    EXPECT_EQ(savedWorkspace<Workspace>(*world.defaults)->id, "ws-b");
    EXPECT_EQ(workspaceRowTitle(), QStringLiteral("Hostile"));
    EXPECT_NE(menus->manager.currentMenuPanel(), nullptr) << "the menu stays open";
    choose(3);
    EXPECT_EQ(menus->opened,
              (std::vector<std::string>{"dismissPanel", "https://quorvia.example/workspace/a%2Fb%3Fc%23d"}));
}

TEST_F(WorkspacePageTest, AFailedFetchLeavesThePageWithItsBackRowAlone) {
    backend_.script(Route::Workspaces, Reply::json(500, {{"message", "down"}}));
    backend_.script(Route::Workspaces, Reply::json(500, {{"message", "down"}}));
    start({{"ws-a", "Alpha", "alpha", ""}});
    menus->open();
    choose(2);
    ASSERT_TRUE(pump([&] { return backend_.requestCount(Route::Workspaces) == 2; }));
    EXPECT_TRUE(menus->pageRows().empty());
    EXPECT_EQ(menus->manager.menuItemCount(), 1);
    EXPECT_EQ(workspaceRowTitle(), QStringLiteral("Default Workspace"));
}

// ---- sign-out ----

// A Secret Service of the test's own: a private session bus with an unlocked keyring, so locking it (which
// makes it refuse to delete without a prompt nobody can answer) touches no other test.
class PrivateKeyring {
public:
    PrivateKeyring() {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        std::filesystem::create_directories(folder_.path() / "home");
        std::filesystem::create_directories(folder_.path() / "run");
        std::filesystem::permissions(folder_.path() / "run", std::filesystem::perms::owner_all);
        setenv("HOME", (folder_.path() / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder_.path() / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (folder_.path() / "run").c_str(), 1);
        // A non-empty password creates the login keyring without a prompt.
        const auto started = Subprocess::run(
            "/bin/sh", {"-c", "echo -n quorvia-test | gnome-keyring-daemon --unlock --components=secrets"},
            {std::chrono::seconds(30)});
        if (!started.status.success()) {
            throw std::runtime_error("gnome-keyring-daemon did not start");
        }
    }
    void lock() const {
        const auto locked =
            Subprocess::run("/usr/bin/dbus-send",
                            {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                             "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                             "array:objpath:/org/freedesktop/secrets/collection/login"},
                            {std::chrono::seconds(30)});
        if (!locked.status.success()) {
            throw std::runtime_error("the keyring did not lock");
        }
    }

private:
    TempDir folder_{"qv-keyring"};
    DBusDaemon bus_;
};

TEST(MenuSignOutTest, ASignOutTheLockedKeyringRefusesEndsTheSessionHereAndTellsTheUser) {
    PrivateKeyring keyring;
    ScopedTokenCache cache(SecretStore::system(), "build.tarsel.quorvia.menus-test");
    APIService::storeToken(makeJWT({{"userId", "user-1"}, {"email", "ann@example.com"}}));
    ASSERT_EQ(APIService::currentUserInfo().userId, std::optional<std::string>("user-1"));
    keyring.lock();

    ViewModelWorld world;
    world.signIn = std::make_shared<FakeSignIn>(true);
    world.make();
    MenuTestWorld menus(world);
    MainMenuEnvironment env = menus.environment();
    std::optional<Error> reported; // the program's own sign-out, against the keyring
    env.signOut = [&reported] {
        reported = APIService::signOut();
        return reported;
    };
    menus.menu = new MainMenu(env);
    auto panel = std::make_unique<QWidget>();
    menus.menu->setParent(panel.get());
    panel->show();
    menus.manager.selectItem(1);
    menus.manager.handleMenuKey(MenuKey::returnKey, 0);
    world.settle();

    ASSERT_TRUE(reported.has_value()) << "the refused deletion is reported";
    EXPECT_FALSE(world.signIn->isAuthenticated().get());
    EXPECT_FALSE(APIService::currentUserInfo().userId.has_value()) << "no longer served in this process";
    EXPECT_EQ(world.log.calls, std::vector<std::string>{"alert Could not sign out completely modal"});
    EXPECT_EQ(world.camera->calls, std::vector<std::string>{"cancelSubscriptions"});
}

} // namespace
} // namespace qv::test
