// The Secret Service refusing to remove an item of a locked keyring, on a keyring of this test's own (a
// program of its own: the process's session bus must be this keyring's from the start).

#include "platform/security/SecretServiceLookup.h"
#include "platform/security/SecretStore.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/PrivateKeyring.h"

namespace qv {
namespace {

TEST(LibsecretStoreLocked, ARemovalTheLockedKeyringRefusesIsReportedAndTheItemStays) {
    PrivateKeyring keyring;
    LibsecretStore store;
    const std::string service = "build.tarsel.quorvia.auth.locked-" + std::to_string(::getpid());
    ASSERT_EQ(store.add(service, "acct", "token"), kSecretSuccess);
    ASSERT_TRUE(keyring.holds(service, "acct")) << "the store speaks to this keyring";

    keyring.lockDefaultCollection();
    // Reading a locked item may need an unlock, and so a prompt: the reader over the bus leaves it to
    // libsecret.
    EXPECT_EQ(lookUpUnlockedSecret({{"service", service}, {"account", "acct"}}).outcome,
              SecretServiceLookup::Outcome::elsewhere);
    EXPECT_EQ(store.remove(service, "acct"), kSecretLocked);
    EXPECT_TRUE(keyring.holds(service, "acct"));
    EXPECT_EQ(store.remove(service, "none"), kSecretItemNotFound) << "nothing there: nothing refused";
}

} // namespace
} // namespace qv
