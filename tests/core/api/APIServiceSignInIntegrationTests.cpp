// The two token calls (sign-in exchange and refresh) against the fake backend over real HTTP.

#include "core/api/APIService.h"

#include "core/api/ApiTestFixture.h"
#include "local-backend/FakeBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Route = FakeBackend::Route;

// Runs APIService calls against a backend that lives for one test, then looks at both ends: the
// request the backend recorded, and the stored token, the validity flag and the captured log.
// Failures are produced by scripting a reply for a route; otherwise the backend issues tokens
// itself. The backend is declared before the world because the world takes its address, and it is
// destroyed after it, so the world's teardown still has a living server to close connections to.
// The validity flag is shared by the process, so its value before a call matters as much as the
// value after it.
class ApiSignInTest : public ::testing::Test {
protected:
    FakeBackend backend_;
    ApiWorld world_{backend_.apiEndpoint()};

    // The probe sent here is wiped from the backend's log again, which lets later checks of an
    // empty request list mean that the call under test sent nothing. If the server does not come
    // up, the fatal failure in SetUp keeps the test body from running.
    void SetUp() override { waitUntilServing(backend_); }

    APIService& api() { return world_.api(); }
    LogCapture& logs() { return world_.logs(); }

    // The values go in unescaped, so a caller must pass text without characters such as & or #
    // that would end the item early.
    static std::string signInLink(const std::string& userId, const std::string& token) {
        return "quorvia://auth?user_id=" + userId + "&token=" + token;
    }
};

// ---- exchange ----

TEST_F(ApiSignInTest, TheExchangeSendsTheMachineAndStoresTheSessionToken) {
    // A new world starts with the flag at true, so without this line the check of isValid() below
    // would pass even if the exchange never touched it.
    APIService::TokenState::shared().validToken.set(false);
    const std::string browserToken = backend_.issueSignInToken("12345", "ann@example.com");

    world_.run(api().obtainJWTToken(signInLink("12345", browserToken)));

    const auto request = backend_.lastRequest(Route::TokenExchange);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/auth/token/exchange");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + browserToken);
    // The whole object is compared, so an extra field fails as well as a missing one. The expected
    // values come from testMachineInfo(): its uuid, model and host name.
    EXPECT_EQ(request.json(), (Json{{"user_id", "12345"},
                                    {"client_id", "UUID: 5A1B2C3D-0000-4000-8000-00000000ABCD"},
                                    {"client_description", "Model: Test Model 7 Name: test-host"}}));

    const std::string session = backend_.latestSessionToken();
    EXPECT_EQ(world_.storedToken(), session);
    EXPECT_TRUE(APIService::TokenState::isValid());
    EXPECT_EQ(APIService::currentUserInfo().email, "ann@example.com");

    EXPECT_TRUE(logs().contains("[ApiProvider] obtainJWTToken: " + backend_.apiEndpoint() +
                                "/api/v1/auth/token/exchange"));
    EXPECT_TRUE(logs().contains("[ApiProvider] obtainJWTToken: fetch token response status: 200"));
    // The new token is named by a fingerprint, never by a piece of it.
    EXPECT_TRUE(logs().containsSubstring("[ApiProvider] obtainJWTToken: New auth/authorize token sha256:"));
    // Ten leading characters are enough to fail, so a shortened token is caught as well as a full
    // one.
    for (const auto& line : logs().texts()) {
        EXPECT_THAT(line, Not(HasSubstr(session.substr(0, 10)))) << "a token prefix reached the log";
    }
}

TEST_F(ApiSignInTest, ALinkWithoutBothItemsDoesNothing) {
    // The three links leave out the user id, give it an empty value, and name the token without a
    // value. queryItemValue() reads each of these as an empty string.
    for (const auto* link : {"quorvia://auth?token=abc",
                             "quorvia://auth?token=abc&user_id=", "quorvia://auth?user_id=1&token"}) {
        world_.run(api().obtainJWTToken(link));
    }
    EXPECT_TRUE(backend_.requests().empty());
    EXPECT_TRUE(logs().lines().empty());
    // With nothing saved, the read ends in a keychain error, so the throw itself is the proof that
    // no token was stored.
    EXPECT_THROW(world_.storedToken(), APIServiceKeychainError);
}

TEST_F(ApiSignInTest, ARefusedOrUnreadableExchangeKeepsThePreviousToken) {
    struct Case {
        const char* name;
        Reply reply;
        // A predicate, because the rows fail with different exception types, which one stored
        // value could not express.
        std::function<bool(std::exception_ptr)> expectedError;
        bool validAfter;
        // Null skips the log check for that row.
        const char* logLine;
    };
    // The expected error is copied into the returned lambda, since the argument is gone by the
    // time the row is tested. Another exception type gives false instead of escaping from the
    // loop.
    auto networkError = [](NetworkError expected) {
        return [expected](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const NetworkError& e) {
                return e == expected;
            } catch (...) {
                return false;
            }
        };
    };
    auto decodingError = [](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const JsonError&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    // The link used below names user "7". A claim of "8" is therefore another user, "a.b.c" has no
    // readable claims, and the number 7 does not count as the string "7"; these rows end as
    // invalidResponse although the status is 200. A 204 has no body to parse, hence the decoding
    // error.
    const std::vector<Case> cases = {
        {"empty token", Reply::json(200, {{"token", ""}}), networkError(NetworkError::invalidResponse()),
         true, "[ApiProvider] obtainJWTToken: 200 OK but token missing/empty in body"},
        {"no body", Reply::empty(204), decodingError, true, nullptr},
        // A refused sign-in token says nothing of the session signed in before: it stays valid.
        {"401", Reply::json(401, {{"message", "no"}}), networkError(NetworkError::unauthorized()), true,
         "Tried to fetch new token but was unauthorised"},
        {"403", Reply::json(403, {{"message", "no"}}), networkError(NetworkError::forbidden()), true,
         "Tried to fetch new token but was fobidden"},
        {"500", Reply::json(500, {{"message", "down"}}),
         networkError(NetworkError::unexpectedStatusCode(500)), true, nullptr},
        // A session of another user than the link names is never stored.
        {"token of another user", Reply::json(200, {{"token", makeJWT({{"userId", "8"}})}}),
         networkError(NetworkError::invalidResponse()), true,
         "[ApiProvider] obtainJWTToken: the new token names another user than the link; not stored"},
        {"token of no user", Reply::json(200, {{"token", "a.b.c"}}),
         networkError(NetworkError::invalidResponse()), true,
         "[ApiProvider] obtainJWTToken: the new token names another user than the link; not stored"},
        {"user id claim of another type", Reply::json(200, {{"token", makeJWT({{"userId", 7}})}}),
         networkError(NetworkError::invalidResponse()), true, nullptr},
    };
    for (const auto& c : cases) {
        // Token and flag are set again for each row, so that a row is judged by its own effect and
        // not by what the row before it left behind.
        APIService::storeToken("previous.session.token");
        APIService::TokenState::shared().validToken.set(true);
        backend_.script(Route::TokenExchange, c.reply);
        std::exception_ptr error;
        try {
            world_.run(api().obtainJWTToken(signInLink("7", "browser")));
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_TRUE(c.expectedError(error)) << c.name << ": " << viewError(error).description;
        EXPECT_EQ(world_.storedToken(), "previous.session.token") << c.name;
        EXPECT_EQ(APIService::TokenState::isValid(), c.validAfter) << c.name;
        if (c.logLine) {
            EXPECT_TRUE(logs().contains(LogLevel::error, "APIService", c.logLine)) << c.name;
        }
    }
}

TEST_F(ApiSignInTest, AnExtraMessageIsIgnored) {
    // The claim has to match the user in the link, or the token would be refused and nothing
    // stored.
    backend_.script(Route::TokenExchange,
                    Reply::json(200, {{"token", makeJWT({{"userId", "7"}})}, {"message", "Welcome back"}}));
    world_.run(api().obtainJWTToken(signInLink("7", "browser")));
    // makeJWT() uses a fixed signature part, so equal claims give equal text and the token can be
    // rebuilt for comparison.
    EXPECT_EQ(world_.storedToken(), makeJWT({{"userId", "7"}}));
    EXPECT_FALSE(logs().containsSubstring("Welcome back"));
}

// ---- refresh ----

TEST_F(ApiSignInTest, TheRefreshSendsTheStoredTokenAndTheClientHeadersAndStoresNothing) {
    const std::string stored = backend_.issueSessionToken("u-1");
    APIService::storeToken(stored);

    const std::string fresh = world_.run(api().fetchNewToken());

    EXPECT_EQ(fresh, backend_.latestSessionToken());
    EXPECT_NE(fresh, stored);
    EXPECT_EQ(world_.storedToken(), stored) << "storing is the shared refresh's job";
    const auto request = backend_.lastRequest(Route::TokenRefresh);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/auth/token/refresh");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + stored);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("x-client-name"), "mac");
    // This is CFBundleShortVersionString of the bundle the world installs.
    EXPECT_EQ(request.header("x-client-version"), "1.2.3");
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(logs().contains("[ApiProvider] fetchNewToken: Fetch new token"));
    EXPECT_TRUE(logs().contains("[ApiProvider] fetchNewToken: fetch token response status: 200"));
}

TEST_F(ApiSignInTest, ARefusedRefreshLeavesTheTokenForTheCallerToDelete) {
    APIService::storeToken(backend_.issueSessionToken("u-1"));
    backend_.script(Route::TokenRefresh, Reply::json(403, {{"message", "no"}}));
    // run() rethrows the task's exception on this thread, where thrownAs() picks it up. The ASSERT
    // must come before the dereference, because thrownAs() returns nullopt on a mismatch.
    auto error = thrownAs<NetworkError>([&] { world_.run(api().fetchNewToken()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, NetworkError::forbidden());
    EXPECT_TRUE(world_.storedToken().has_value());
    EXPECT_FALSE(APIService::TokenState::isValid());
    EXPECT_TRUE(logs().contains("Tried to fetch new token but was forbidden"));
    EXPECT_TRUE(logs().contains("[ApiProvider] fetchNewToken: token forbidden"));

    // The 403 cleared the flag. It is raised again so that the check after the 500 can show that a
    // server failure leaves it alone.
    APIService::TokenState::shared().validToken.set(true);
    backend_.script(Route::TokenRefresh, Reply::json(500, {{"message", "down"}}));
    EXPECT_EQ(*thrownAs<NetworkError>([&] { world_.run(api().fetchNewToken()); }),
              NetworkError::unexpectedStatusCode(500));
    EXPECT_TRUE(APIService::TokenState::isValid());
    EXPECT_TRUE(logs().contains("[ApiProvider] fetchNewToken: token unexpectedStatusCode(500)"));

    // The failure here comes from the body, not the status: an empty text is not JSON.
    backend_.script(Route::TokenRefresh, Reply::empty(204));
    EXPECT_THROW(world_.run(api().fetchNewToken()), JsonError);
}

TEST_F(ApiSignInTest, WithoutAStoredTokenTheRefreshSendsNothing) {
    // The token is read before anything is sent, so the keychain error reaches the caller as it is
    // and the backend sees no request.
    EXPECT_EQ(*thrownAs<APIServiceKeychainError>([&] { world_.run(api().fetchNewToken()); }),
              APIServiceKeychainError::itemNotFound());
    EXPECT_TRUE(logs().contains("[ApiProvider] fetchNewToken: token itemNotFound"));
    EXPECT_TRUE(backend_.requests().empty());
}

} // namespace
} // namespace qv::test
