// A launch while the keyring is locked (the screen locked before the session came back): the stored session
// token cannot be read. Alone in its program: it points the process's session bus at a keyring of its own.

#include "authentication/AuthWorld.h"

#include "core/api/ApiTestFixture.h"
#include "core/api/KeychainJWTStore.h"
#include "platform/security/SecretStore.h"
#include "support/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::test {
namespace {

TEST(LaunchLockedKeyringTest, TheUserIsAskedToSignInTheTokenStaysAndASignInTheKeyringRefusesSaysSo) {
    PrivateKeyring keyring;
    AuthWorld world;
    const std::string account = "build.tarsel.quorvia.auth-test-" + std::to_string(::getpid()); // the world's
    world.signedInAs("ann", "ann@example.com");
    ASSERT_EQ(world.storedUser(), "ann");
    keyring.lockDefaultCollection();

    // The next launch: a token cache that has not read the keyring yet, and a new sign-in state.
    LibsecretStore secrets;
    ScopedTokenCache nextLaunch(secrets, account);
    world.relaunch();
    EXPECT_EQ(APIService::currentUserId(), std::nullopt);
    EXPECT_FALSE(world.auth().isAuthenticated().get()) << "the sign-in screen shows";
    EXPECT_TRUE(keyring.holds(std::string(KeychainJWTStore::kService), account))
        << "the unreadable token was left where it was";

    // Signing in while the keyring stays locked: the new token cannot be kept, and the user is told.
    const std::string link = [&] {
        const std::string state = world.startSignIn();
        return world.signInLink("ann", "&state=" + state);
    }();
    world.alerts().script("OK");
    world.handle(link);
    const std::vector<std::string> alerts = world.alertTexts();
    ASSERT_EQ(alerts.size(), 1u) << world.logs().dump();
    EXPECT_EQ(alerts[0],
              "Authentication Failed: An error occurred while authenticating you, please double check "
              "your connection and try again");
    EXPECT_FALSE(world.auth().isAuthenticated().get());
}

} // namespace
} // namespace qv::test
