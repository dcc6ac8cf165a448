// Switching accounts by a sign-in link while the keyring is locked: the old account's token cannot be
// deleted. Alone in its program: it points the process's session bus at a keyring of its own.

#include "authentication/AuthWorld.h"

#include "core/api/KeychainJWTStore.h"
#include "platform/security/SecretStore.h"
#include "support/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv::test {
namespace {

TEST(AccountSwitchTest, ASwitchTheLockedKeyringRefusesEndsTheOldSessionAndTellsTheUser) {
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
    world.alerts().script("OK");
    world.handle(link);

    const std::vector<std::string> alerts = world.alertTexts();
    ASSERT_GE(alerts.size(), 2u);
    EXPECT_EQ(
        alerts[0],
        "Switch Account: You are currently signed in as ann@example.com. Would you like to switch accounts?");
    EXPECT_EQ(alerts[1].rfind("Could not sign out completely: You are signed out of Quorvia for now", 0), 0u)
        << alerts[1];
    EXPECT_NE(alerts[1].find(std::to_string(kSecretLocked)), std::string::npos) << alerts[1];
    EXPECT_NE(APIService::currentUserId(), std::optional<std::string>("ann")) << "no longer served here";
    EXPECT_TRUE(keyring.holds(std::string(KeychainJWTStore::kService), account))
        << "the refused deletion left the item where it was";
}

} // namespace
} // namespace qv::test
