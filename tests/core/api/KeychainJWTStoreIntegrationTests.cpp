// The session token in the desktop's Secret Service (gnome-keyring over D-Bus, started by
// scripts/with-services).

#include "core/api/KeychainJWTStore.h"

#include "core/api/APIService.h"
#include "core/api/ApiTestFixture.h"
#include "local-backend/FakeBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace qv::test {
namespace {

using Kind = APIServiceKeychainError::Kind;

// An account per test process keeps runs from seeing each other's items.
std::string testAccount() {
    return "build.tarsel.quorvia.test-" + std::to_string(::getpid());
}

bool anyFileUnderContains(const std::filesystem::path& root, const std::string& needle) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class KeychainIntegrationTest : public ::testing::Test {
protected:
    LibsecretStore secrets_;
    KeychainJWTStore store_{secrets_, std::string(KeychainJWTStore::kService), testAccount()};

    void SetUp() override { store_.deleteItem(); }
    void TearDown() override { store_.deleteItem(); }
};

TEST_F(KeychainIntegrationTest, TheItemIsSavedUpdatedAndDeletedInTheSecretService) {
    EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { store_.read(); })->kind(), Kind::itemNotFound);

    store_.save("first.session.token");
    EXPECT_EQ(store_.read(), "first.session.token");
    store_.save("second.session.token");
    EXPECT_EQ(store_.read(), "second.session.token");
    EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { store_.add("third"); })->kind(), Kind::duplicateItem);

    // Another build's account is another item.
    KeychainJWTStore release{secrets_, std::string(KeychainJWTStore::kService), testAccount() + ".release"};
    EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { release.read(); })->kind(), Kind::itemNotFound);

    store_.deleteItem();
    EXPECT_EQ(thrownAs<APIServiceKeychainError>([&] { store_.read(); })->kind(), Kind::itemNotFound);
    EXPECT_NO_THROW(store_.deleteItem());
}

TEST_F(KeychainIntegrationTest, ASignedInTokenSurvivesARestartAndIsNeverWrittenInTheClear) {
    FakeBackend backend;
    waitUntilServing(backend);
    {
        ApiWorld world(backend.apiEndpoint());
        // The world's in-memory store is replaced by the real one for this test.
        ScopedTokenCache real(secrets_, testAccount());
        world.run(world.api().obtainJWTToken("quorvia://auth?user_id=u-9&token=" +
                                             backend.issueSignInToken("u-9")));
    }
    const std::string token = backend.latestSessionToken();
    ASSERT_FALSE(token.empty());

    // A new process starts with an empty cache and finds the token in the keyring.
    TokenCache restarted(
        std::make_shared<KeychainJWTStore>(secrets_, std::string(KeychainJWTStore::kService), testAccount()));
    EXPECT_EQ(restarted.readToken(), token);

    // Only the private home of scripts/with-services is small and ours to search.
    const char* home = std::getenv("HOME");
    if (std::getenv("QV_IN_SERVICES") == nullptr || home == nullptr) {
        GTEST_SKIP() << "the plain-file check runs inside scripts/with-services";
    }
    EXPECT_FALSE(anyFileUnderContains(home, token)) << "the token appears in a file under " << home;
}

} // namespace
} // namespace qv::test
