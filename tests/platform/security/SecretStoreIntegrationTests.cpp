/*
 * Tests secret storage from three sides: a contract run against both the system store and the
 * in-memory double, a look at the stored items through other readers of the keyring, and the
 * double's injected failures. The contract tests get their store from a function in the test
 * parameter and follow an item through add, read, update and remove, checking the status of each
 * step. Items put in the real keyring outlast the process, so the tests remove what they add and
 * put the process id in the service name.
 */
#include "platform/security/SecretServiceLookup.h"
#include "platform/security/SecretStore.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace qv {
namespace {

// The same contract holds for the real Secret Service and for the in-memory double the unit tests use.
struct StoreCase {
    const char* name;
    // A function rather than a reference, so the store is first obtained when a test asks for it
    // and not while the suite is being registered, before main runs.
    std::function<SecretStore&()> store;
};

class SecretStoreContract : public ::testing::TestWithParam<StoreCase> {
protected:
    // A service per test process keeps runs from seeing each other's items.
    const std::string service_ = "build.tarsel.quorvia.auth.test-" + std::to_string(::getpid());
    const std::string account_ = "build.tarsel.quorvia.dev";

    // Runs even when a failed ASSERT has left the test body early, so neither account stays behind
    // for the next test on the same store. The statuses are ignored because the items may already
    // be gone.
    void TearDown() override {
        GetParam().store().remove(service_, account_);
        GetParam().store().remove(service_, "other");
    }
};

TEST_P(SecretStoreContract, AddReadUpdateRemoveFollowTheStatusRules) {
    SecretStore& store = GetParam().store();
    store.remove(service_, account_);

    // Update must not create a missing item, and add must not replace an existing one: after the
    // second add is turned down as a duplicate, the read still gives the first value.
    EXPECT_EQ(store.read(service_, account_).status, kSecretItemNotFound);
    EXPECT_EQ(store.update(service_, account_, "x"), kSecretItemNotFound);
    EXPECT_EQ(store.remove(service_, account_), kSecretItemNotFound);

    ASSERT_EQ(store.add(service_, account_, "first.token.value"), kSecretSuccess);
    EXPECT_EQ(store.add(service_, account_, "second"), kSecretDuplicateItem);
    auto read = store.read(service_, account_);
    ASSERT_EQ(read.status, kSecretSuccess);
    EXPECT_EQ(read.data, "first.token.value");

    ASSERT_EQ(store.update(service_, account_, "eyJ.updated.ü"), kSecretSuccess);
    EXPECT_EQ(store.read(service_, account_).data, "eyJ.updated.ü");

    // Another account of the same service is a different item.
    EXPECT_EQ(store.read(service_, "other").status, kSecretItemNotFound);
    ASSERT_EQ(store.add(service_, "other", "B"), kSecretSuccess);
    EXPECT_EQ(store.read(service_, account_).data, "eyJ.updated.ü");

    // Removal takes one account only: "other" must still read as "B", and is left for TearDown to
    // clear.
    EXPECT_EQ(store.remove(service_, account_), kSecretSuccess);
    EXPECT_EQ(store.read(service_, account_).status, kSecretItemNotFound);
    EXPECT_EQ(store.read(service_, "other").data, "B");
}

// A read ahead answers only the next read of its own item, and never with an item older than a change made
// since it started.
TEST_P(SecretStoreContract, AReadAheadAnswersTheNextReadOfItsItemUnlessAChangeCameBetween) {
    SecretStore& store = GetParam().store();
    store.remove(service_, account_);

    // This read ahead starts while the item is missing. If the add didn't void it, the next read
    // would answer not found instead of "A".
    store.readAhead(service_, account_);
    ASSERT_EQ(store.add(service_, account_, "A"), kSecretSuccess);
    EXPECT_EQ(store.read(service_, account_).data, "A");

    store.readAhead(service_, account_);
    EXPECT_EQ(store.read(service_, account_).data, "A");

    // Here the outdated answer would be "A", the value from before the update.
    store.readAhead(service_, account_);
    ASSERT_EQ(store.update(service_, account_, "B"), kSecretSuccess);
    EXPECT_EQ(store.read(service_, account_).data, "B");

    // A read of another account comes in between. It must get its own not found rather than the
    // "B" read ahead, and the read of the first account must still be right afterwards.
    store.readAhead(service_, account_);
    EXPECT_EQ(store.read(service_, "other").status, kSecretItemNotFound);
    EXPECT_EQ(store.read(service_, account_).data, "B");

    // A removal counts as a change as well: an answer kept from before it would bring back the
    // deleted "B".
    store.readAhead(service_, account_);
    ASSERT_EQ(store.remove(service_, account_), kSecretSuccess);
    EXPECT_EQ(store.read(service_, account_).status, kSecretItemNotFound);
}

// One store serves the whole process, so its items pass from test to test just as those in the
// keyring do, and the cleanup matters for both.
InMemorySecretStore& memoryStore() {
    static InMemorySecretStore store;
    return store;
}

// The last argument ends each test's name with its store's name, for example "/InMemory".
// GoogleTest needs these to be unique and free of spaces and punctuation such as dashes, which
// limits what StoreCase names may hold.
INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreContract,
                         ::testing::Values(StoreCase{"Libsecret",
                                                     []() -> SecretStore& {
                                                         return SecretStore::system();
                                                     }},
                                           StoreCase{"InMemory",
                                                     []() -> SecretStore& {
                                                         return memoryStore();
                                                     }}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the command through the shell and returns its standard output, joined from pieces of up to
// 255 characters. The exit status is dropped, and a pipe that can't be opened gives an empty
// string.
std::string run(const std::string& command) {
    std::array<char, 256> buffer{};
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) {
        out += buffer.data();
    }
    return out;
}

TEST(LibsecretStore, ItemLivesInTheKeyringWhereOtherSecretServiceClientsFindIt) {
    const std::string service = "build.tarsel.quorvia.auth.check-" + std::to_string(::getpid());
    SecretStore& store = SecretStore::system();
    ASSERT_EQ(store.add(service, "acct", "visible-secret"), kSecretSuccess);
    EXPECT_EQ(run("secret-tool lookup service " + service + " account acct"), "visible-secret");
    EXPECT_EQ(store.remove(service, "acct"), kSecretSuccess);
    // Empty output can stand for a missing item here because the same command printed the secret a
    // moment ago.
    EXPECT_EQ(run("secret-tool lookup service " + service + " account acct"), "");
}

// The reader over the session bus decrypts what libsecret stored, through the keyring's encrypted session,
// whatever the text's length against the cipher's 16-byte blocks.
TEST(SecretServiceLookup, ReadsWhatLibsecretStoredThroughTheEncryptedSession) {
    const std::string service = "build.tarsel.quorvia.auth.lookup-" + std::to_string(::getpid());
    SecretStore& store = SecretStore::system();
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9." + std::string(3000, 'p') + ".c2lnbmF0dXJl";
    // With the PKCS#7 padding of the Secret Service's encrypted session, 15 bytes get one byte of
    // padding, 16 get a whole extra block, and 17 run into a second block with 15 bytes of
    // padding. The last value spans many blocks.
    for (const std::string& value :
         {std::string("t"), std::string(15, 'a'), std::string(16, 'b'), std::string(17, 'c'),
          std::string("eyJ.updated.\xc3\xbc"), jwt}) {
        SCOPED_TRACE(value.size());
        ASSERT_EQ(store.add(service, "acct", value), kSecretSuccess);
        const SecretServiceLookup found = lookUpUnlockedSecret({{"service", service}, {"account", "acct"}});
        EXPECT_EQ(found.outcome, SecretServiceLookup::Outcome::found);
        EXPECT_EQ(found.secret, value);
        // Each round has to end with the item gone, or the next round's add would report a
        // duplicate.
        ASSERT_EQ(store.remove(service, "acct"), kSecretSuccess);
    }
    EXPECT_EQ(lookUpUnlockedSecret({{"service", service}, {"account", "acct"}}).outcome,
              SecretServiceLookup::Outcome::notFound);
    ASSERT_EQ(store.add(service, "acct", "v"), kSecretSuccess);
    EXPECT_EQ(lookUpUnlockedSecret({{"service", service}, {"account", "other"}}).outcome,
              SecretServiceLookup::Outcome::notFound)
        << "every attribute must match";

    // Without a session bus the lookup leaves it to libsecret, which reports the service unavailable.
    const std::optional<std::string> bus =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::optional<std::string>(std::getenv("DBUS_SESSION_BUS_ADDRESS"))
                                                : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    // The item added above is still in the keyring, so the outcome must come from the unreachable
    // bus; notFound would be a wrong answer here.
    const auto unreachable = lookUpUnlockedSecret({{"service", service}, {"account", "acct"}});
    // The environment is shared by the whole process, so the former address goes back before
    // anything else uses the bus, including the removal below.
    if (bus) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_EQ(unreachable.outcome, SecretServiceLookup::Outcome::elsewhere);
    EXPECT_EQ(store.remove(service, "acct"), kSecretSuccess);
}

TEST(InMemorySecretStore, InjectedFailureReachesEveryCallAndLeavesItems) {
    // A store of its own, since an injected failure and the call count on the shared one would mix
    // with the contract tests.
    InMemorySecretStore store;
    ASSERT_EQ(store.add("s", "a", "v"), kSecretSuccess);
    store.failWith(kSecretNotAvailable);
    EXPECT_EQ(store.read("s", "a").status, kSecretNotAvailable);
    EXPECT_EQ(store.update("s", "a", "w"), kSecretNotAvailable);
    EXPECT_EQ(store.remove("s", "a"), kSecretNotAvailable);
    store.failWith(std::nullopt);
    EXPECT_EQ(store.read("s", "a").data, "v");
    // The add, the three failed calls and the last read make five: failed calls count, while
    // failWith does not.
    EXPECT_EQ(store.callCount(), 5);
}

} // namespace
} // namespace qv
