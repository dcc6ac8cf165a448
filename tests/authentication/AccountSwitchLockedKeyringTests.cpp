// Switching accounts by a sign-in link while the keyring is locked: the new session cannot be stored. Alone
// in its program: it points the process's session bus at a keyring of its own.

#include "authentication/AuthWorld.h"

#include "core/api/KeychainJWTStore.h"
#include "support/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::test {
namespace {

// The signed-in account is kept until the other one's session is stored; here it never is, so the first
// account stays signed in, in the keyring and in this process, and the user is told the sign-in failed.
TEST(AccountSwitchTest, ASwitchWhoseSessionTheLockedKeyringRefusesKeepsTheSignedInAccount) {
    PrivateKeyring keyring;
    AuthWorld world;
    const std::string account = "build.tarsel.quorvia.auth-test-" + std::to_string(::getpid()); // the world's
    world.signedInAs("ann", "ann@example.com");
    ASSERT_EQ(world.storedUser(), "ann");
    ASSERT_TRUE(keyring.holds(std::string(KeychainJWTStore::kService), account));
    const std::string link = [&] {
        const std::string state = world.startSignIn();
        return world.signInLink("bob", "&state=" + state);
    }();
    keyring.lockDefaultCollection(); // the screen locked: the keyring keeps its items and refuses changes

    world.alerts().script("Switch");
    world.alerts().script("OK");
    world.handle(link);

    EXPECT_EQ(world.alertTexts(),
              (std::vector<std::string>{
                  "Switch Account: You are currently signed in as ann@example.com. Would you like to switch "
                  "accounts?",
                  "Authentication Failed: An error occurred while authenticating you, please double check "
                  "your connection and try again"}));
    EXPECT_EQ(APIService::currentUserId(), "ann");
    EXPECT_TRUE(world.auth().isAuthenticated().get());
    EXPECT_TRUE(keyring.holds(std::string(KeychainJWTStore::kService), account));
}

} // namespace
} // namespace qv::test
