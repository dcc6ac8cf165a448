// The sign-out when the secret store refuses to delete the token: alone in its program, because it points the
// process's session bus at a keyring of its own, which a bus connection made earlier in the process would
// miss.

// The API fixture first: it includes the async combinators, whose names Qt's keyword macros would clash with.
#include "core/api/ApiTestFixture.h"

#include "MenuTestWorld.h"

#include "support/PrivateKeyring.h"
#include "widget/menus/MenuPages.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::test {
namespace {

TEST(MenuSignOutTest, ASignOutTheLockedKeyringRefusesEndsTheSessionHereAndTellsTheUser) {
    PrivateKeyring keyring;
    LibsecretStore secrets;
    const std::string account = "build.tarsel.quorvia.signout-" + std::to_string(::getpid());
    ScopedTokenCache cache(secrets, account);
    APIService::storeToken(makeJWT({{"userId", "user-1"}, {"email", "ann@example.com"}}));
    ASSERT_EQ(APIService::currentUserInfo().userId, std::optional<std::string>("user-1"));
    keyring.lockDefaultCollection(); // the screen locked: the keyring keeps its items and refuses changes

    ViewModelWorld world;
    world.signIn = std::make_shared<FakeSignIn>(true);
    world.make();
    MenuTestWorld menus(world);
    MainMenuEnvironment env = menus.environment();
    std::optional<Error> reported; // the program's own sign-out, against the store
    env.signOut = [&reported] {
        reported = APIService::signOut();
        return reported;
    };
    menus.menu = new MainMenu(env);
    auto panel = std::make_unique<QWidget>();
    menus.menu->setParent(panel.get());
    panel->show();
    world.settle();
    world.log.clear(); // the devices' set-up at creation
    menus.manager.selectItem(1);
    menus.manager.handleMenuKey(MenuKey::returnKey, 0);
    world.settle();

    ASSERT_TRUE(reported.has_value()) << "the refused deletion is reported";
    EXPECT_NE(reported->description().find(std::to_string(kSecretLocked)), std::string::npos)
        << reported->description();
    EXPECT_FALSE(world.signIn->isAuthenticated().get());
    EXPECT_FALSE(APIService::currentUserInfo().userId.has_value()) << "no longer served in this process";
    EXPECT_EQ(world.log.calls,
              (std::vector<std::string>{"alert Could not sign out completely modal",
                                        "camera.cancelSubscriptions", "microphone.cancelSubscriptions"}));
}

} // namespace
} // namespace qv::test
