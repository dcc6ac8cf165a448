/*
 * Exercises KeychainJWTStore and TokenCache over an in-memory secret store, which can be made to
 * answer with a chosen status and counts the calls made to it. The store tests check how statuses
 * turn into thrown errors; the cache tests compare call counts to tell an answer held in memory
 * from one fetched. gtest builds a new fixture for each test, so the secret store starts empty
 * each time.
 */
#include "core/api/KeychainJWTStore.h"

#include "core/api/APIServiceErrors.h"
#include "core/api/ApiTestFixture.h"

#include <gtest/gtest.h>

namespace qv::test {
namespace {

using Kind = APIServiceKeychainError::Kind;

constexpr const char* kService = "build.tarsel.quorvia.auth";
constexpr const char* kAccount = "build.tarsel.quorvia.dev";

class KeychainJWTStoreTest : public ::testing::Test {
protected:
    InMemorySecretStore secrets_;
    // Built from secrets_, so it has to be declared after it: members are initialised in
    // declaration order.
    KeychainJWTStore store_{secrets_, kService, kAccount};
};

TEST_F(KeychainJWTStoreTest, SaveAddsThenUpdatesInPlaceAndDeleteOfAMissingItemSucceeds) {
    EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { store_.read(); })->kind(), Kind::itemNotFound);

    store_.save("first.token.value");
    EXPECT_EQ(secrets_.read(kService, kAccount).data, "first.token.value");
    store_.save("second.token.value");
    EXPECT_EQ(store_.read(), "second.token.value");
    // The item exists at this point, so add refuses where save has just updated in place.
    EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { store_.add("third"); })->kind(), Kind::duplicateItem);

    store_.deleteItem();
    EXPECT_EQ(secrets_.read(kService, kAccount).status, kSecretItemNotFound);
    EXPECT_NO_THROW(store_.deleteItem());
    // Unlike deleteItem, update does not accept a missing item.
    EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { store_.update("x"); })->kind(), Kind::itemNotFound);
}

TEST_F(KeychainJWTStoreTest, OtherStatusesBecomeUnexpectedStatusAndSaveDoesNotTryToAdd) {
    secrets_.failWith(kSecretNotAvailable);
    for (auto call : std::vector<std::function<void()>>{[&] { store_.read(); }, [&] { store_.save("t"); },
                                                        [&] {
                                                            store_.deleteItem();
                                                        }}) {
        auto error = thrownAs<APIServiceKeychainError>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, APIServiceKeychainError::unexpectedStatus(kSecretNotAvailable));
        EXPECT_EQ(error->description(), "unexpectedStatus(-25291)");
    }
    // Lifting the forced status lets the store answer for itself again; itemNotFound then shows
    // that the failed save left nothing behind.
    secrets_.failWith(std::nullopt);
    EXPECT_EQ(secrets_.read(kService, kAccount).status, kSecretItemNotFound);
}

TEST_F(KeychainJWTStoreTest, AnItemThatIsNotUtf8TextIsRefused) {
    // Written past store_, straight into the secret store. The length counts two bytes that never
    // occur in UTF-8 plus the five letters of "token".
    ASSERT_EQ(secrets_.add(kService, kAccount, std::string("\xFF\xFEtoken", 7)), kSecretSuccess);
    EXPECT_EQ(*thrownAs<APIServiceKeychainError>([&] { store_.read(); }),
              APIServiceKeychainError::unexpectedStatus(kSecretDecodeFailed));
}

TEST(KeychainJWTStoreIdentifier, IsTheLowerCasedBundleIdentifierOrTheReleaseIdentifier) {
    {
        ScopedBundle bundle(nlohmann::json{{"CFBundleIdentifier", "Build.Tarsel.Quorvia.Dev"}});
        EXPECT_EQ(KeychainJWTStore::defaultIdentifier(), "build.tarsel.quorvia.dev");
    }
    {
        ScopedBundle bundle(nlohmann::json::object());
        EXPECT_EQ(KeychainJWTStore::defaultIdentifier(), "build.tarsel.quorvia");
    }
}

class TokenCacheTest : public ::testing::Test {
protected:
    InMemorySecretStore secrets_;
    TokenCache cache_{std::make_shared<KeychainJWTStore>(secrets_, kService, kAccount)};
};

TEST_F(TokenCacheTest, AMissingItemFailsEveryReadUntilATokenIsStored) {
    // A failed lookup is not remembered: two reads make two store calls, so an item added later
    // can still be found.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { cache_.readToken(); })->kind(), Kind::itemNotFound);
    }
    EXPECT_EQ(secrets_.callCount(), 2);

    cache_.storeToken("a.b.c");
    // Counted after storeToken, whose own calls do not matter here.
    const int callsAfterStore = secrets_.callCount();
    EXPECT_EQ(cache_.readToken(), "a.b.c");
    EXPECT_EQ(secrets_.callCount(), callsAfterStore) << "a loaded cache answers without the store";
}

TEST_F(TokenCacheTest, AfterADeleteTheCacheAnswersNoTokenWithoutReadingTheStore) {
    ASSERT_EQ(secrets_.add(kService, kAccount, "stored.before.launch"), kSecretSuccess);
    EXPECT_EQ(cache_.readToken(), "stored.before.launch");

    cache_.deleteJWToken();
    const int calls = secrets_.callCount();
    // A loaded cache without a token answers nullopt, while a cache that has not loaded throws
    // itemNotFound.
    EXPECT_EQ(cache_.readToken(), std::nullopt);
    EXPECT_EQ(secrets_.callCount(), calls);
}

TEST_F(TokenCacheTest, AFailedStoreCallLeavesTheCacheAsItWas) {
    cache_.storeToken("kept.token.value");
    secrets_.failWith(-1);
    EXPECT_THROW(cache_.storeToken("new.token.value"), APIServiceKeychainError);
    EXPECT_THROW(cache_.deleteJWToken(), APIServiceKeychainError);
    // The forced failure is still in place, so this answer can only come from memory. Changing the
    // cache before the store call succeeds would break it.
    EXPECT_EQ(cache_.readToken(), "kept.token.value");
}

} // namespace
} // namespace qv::test
