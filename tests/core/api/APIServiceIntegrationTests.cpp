// The request frame and its retry rules against the fake backend over real HTTP on loopback.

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
using namespace std::chrono_literals;

// Called for the fixture's backend and again for the second backend of the redirect test.
FakeBackend::Options backendOptions() {
    FakeBackend::Options options;
    options.storageEndpoint = "http://127.0.0.1:9"; // policies only name it; nothing connects
    return options;
}

// Tests use run for calls that finish by themselves, and start for calls they must act on while in
// flight, such as advancing the clock or opening a gate. Time in world_ moves only when a test
// advances it, so delays and windows can be checked to the millisecond without waiting.
class ApiFrameTest : public ::testing::Test {
protected:
    // Declared before world_, whose initialiser reads this backend's endpoint.
    FakeBackend backend_{backendOptions()};
    ApiWorld world_{backend_.apiEndpoint()};

    void SetUp() override { waitUntilServing(backend_); }

    APIService& api() { return world_.api(); }
    LogCapture& logs() { return world_.logs(); }

    // Each call issues a new token and replaces the stored one, so a second call during a test
    // acts as a fresh sign-in.
    std::string signIn(const std::string& userId = "user-1") {
        auto token = backend_.issueSessionToken(userId, userId + "@example.com");
        APIService::storeToken(token);
        return token;
    }

    std::string workspacesURL() const { return backend_.apiEndpoint() + "/api/v1/workspaces"; }

    // Builds the request by hand, so a test can send a token other than the stored one, or with
    // nullopt no Authorization header at all.
    HttpRequest workspacesRequest(std::optional<std::string> token) const {
        HttpRequest request(workspacesURL(), "GET");
        if (token) {
            request.headers.set("Authorization", "Bearer " + *token);
        }
        return request;
    }
};

// ---- error mapping ----

TEST_F(ApiFrameTest, Every2xxIsASuccessAndEveryOtherStatusTheHttpErrorWithoutRetry) {
    const std::string token = signIn();
    struct Case {
        int status;
        std::string body;
    };
    // 299 is the upper edge of success. makeAPICall returns the bytes as they came, so empty
    // bodies are fine here, while calls that decode JSON would fail on them.
    for (const auto& c : std::vector<Case>{{200, ""}, {204, ""}, {299, R"({"ok":true})"}}) {
        backend_.script(Route::Workspaces, Reply::text(c.status, c.body, "application/json"));
        EXPECT_EQ(world_.run(api().makeAPICall(workspacesRequest(token))), toBytes(c.body)) << c.status;
    }
    // The latency is exactly zero because nothing has advanced the test clock.
    EXPECT_TRUE(logs().contains("[ApiProvider] Latency: 0.000s on " + workspacesURL()));

    // 300 is the first status past the success range. 401 and 403 are left out because they take
    // the token refresh path, tested further down.
    for (int status : {300, 404, 422, 500}) {
        // Empties the record of requests, so the count of one below refers to this round alone.
        backend_.clearLog();
        const std::string body = R"({"message":"nope )" + std::to_string(status) + R"("})";
        backend_.script(Route::Workspaces, Reply::text(status, body, "application/json"));
        auto error = thrownAs<Error>([&] { world_.run(api().makeAPICall(workspacesRequest(token))); });
        ASSERT_TRUE(error) << status;
        EXPECT_TRUE(error->is(kHttpErrorDomain, status));
        EXPECT_EQ(error->description(), "Received non-2xx HTTP status code: " + std::to_string(status));
        EXPECT_EQ(error->userInfo()["statusCode"], status);
        // The error carries the raw response body, so a caller can still read the server's
        // message.
        EXPECT_EQ(httpErrorResponseData(*error), toBytes(body));
        EXPECT_EQ(error->userInfo().size(), 2u) << "statusCode and responseData beside the description";
        EXPECT_EQ(backend_.requests().size(), 1u) << status << ": no retry, no refresh";
        EXPECT_TRUE(logs().contains(LogLevel::error, "APIService",
                                    "[ApiProvider] Received non-2xx status: " + std::to_string(status) +
                                        " for " + workspacesURL()));
    }
}

TEST_F(ApiFrameTest, AServerErrorLogsTheStartOfItsBodyWithPresignedQueriesRedacted) {
    const std::string token = signIn();
    // At well over 500 characters, the body has to be cut for the log, and its URL query has to be
    // hidden as well.
    const std::string longBody = "see http://s3.local/b/k?X-Amz-Signature=feedface " + std::string(600, 'x');
    backend_.script(Route::Workspaces, Reply::text(503, longBody));
    auto error = thrownAs<Error>([&] { world_.run(api().perform(workspacesRequest(token))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(httpErrorResponseData(*error), toBytes(longBody)) << "the error keeps the whole body";
    const std::string head = "see http://s3.local/b/k?X-Amz-Signature=feedface ";
    // The cut comes before the redaction. The head is 49 characters, so the first 500 hold 451
    // x's, and only then is the query replaced. Redacting first would shorten the head to 35 and
    // leave room for 465.
    const std::string logged = "see http://s3.local/b/k?<redacted> " + std::string(500 - head.size(), 'x');
    // The text says 500 although the status was 503: the wording is the same for both server
    // errors tested here.
    EXPECT_TRUE(
        logs().contains(LogLevel::error, "APIService", "500 Error response body (truncated): " + logged))
        << logs().dump();

    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a valid second byte, so the body can't
    // be decoded as text and a fixed message is logged instead.
    backend_.script(Route::Workspaces, Reply::text(500, std::string("\xC3\x28 broken", 9)));
    EXPECT_THROW(world_.run(api().perform(workspacesRequest(token))), Error);
    EXPECT_TRUE(logs().contains("500 Error response body (truncated): Unable to decode response"));
}

TEST_F(ApiFrameTest, TransportErrorsPassThroughUnchangedAndAreLogged) {
    // Two drops are queued, one for the first attempt and one for its retry.
    backend_.script(Route::Workspaces, Reply::drop());
    backend_.script(Route::Workspaces, Reply::drop());
    // Started rather than run, because the call now waits on a timer that only this test can move
    // forward.
    auto handle = world_.start(api().makeAPICall(workspacesRequest("t")));
    // A pending timer shows that the first attempt has failed and the retry delay has begun.
    // Advancing the clock earlier would miss it.
    ASSERT_TRUE(eventually([&] { return world_.clock().pendingTimers() == 1; }));
    world_.clock().advance(1s);
    auto error = thrownAs<Error>([&] { handle.get(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(URLError::is(*error, URLError::networkConnectionLost)) << error->description();
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 2u) << "no third attempt";
    // One line for each attempt, so the first failure is logged even though it is retried.
    EXPECT_EQ(logs().count("[ApiProvider] URLSession Error: NSURLErrorDomain Code: -1005 URL: " +
                           workspacesURL() + " Desc: " + error->description()),
              2u);
}

// ---- lost connection ----

TEST_F(ApiFrameTest, ALostConnectionIsRetriedOnceAfterOneSecond) {
    signIn();
    // Only the first attempt is dropped; the backend answers the retry normally.
    backend_.script(Route::Workspaces, Reply::drop());
    auto handle = world_.start(api().fetchQuorviaWorkspaces());

    ASSERT_TRUE(eventually([&] { return world_.clock().pendingTimers() == 1; }));
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 1u)
        << "nothing is re-sent before the second has passed";
    // One millisecond short of the delay, the timer must still be pending. The next step completes
    // the second exactly and sets off the retry.
    world_.clock().advance(999ms);
    EXPECT_EQ(world_.clock().pendingTimers(), 1u);
    world_.clock().advance(1ms);

    EXPECT_EQ(handle.get().Workspaces.size(), 1u);
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 2u);
    EXPECT_TRUE(
        logs().contains("[ApiProvider] Connection dropped, will retry: The network connection was lost."));
}

TEST_F(ApiFrameTest, ARefusalAfterALostConnectionIsThrownWithoutARefresh) {
    signIn();
    backend_.script(Route::Workspaces, Reply::drop());
    // This refusal answers the retry, not the first attempt.
    backend_.script(Route::Workspaces, Reply::json(401, {{"message", "Unauthorized"}}));
    auto handle = world_.start(api().fetchQuorviaWorkspaces());
    ASSERT_TRUE(eventually([&] { return world_.clock().pendingTimers() == 1; }));
    world_.clock().advance(1s);

    auto error = thrownAs<Error>([&] { handle.get(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kHttpErrorDomain, 401));
    // The retry after a lost connection is final: its 401 goes to the caller without a refresh,
    // and the stored token is kept.
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 0u);
    EXPECT_TRUE(world_.storedToken().has_value());
}

// ---- authorisation retry ----

TEST_F(ApiFrameTest, ARefusalWithAnOlderTokenRetriesWithTheStoredOneWithoutRefreshing) {
    signIn();
    ScopedHoldGate gate;
    // The gate holds the refusal back, which gives the test time to change the stored token while
    // the request is out.
    backend_.script(Route::Workspaces, Reply::json(401, {{"message", "Unauthorized"}}).heldBy(gate.get()));
    auto handle = world_.start(api().fetchQuorviaWorkspaces());
    // The request has to reach the backend with the old token before the second sign-in, or it
    // could be sent with the new one and not be refused for its token.
    ASSERT_TRUE(gate->waitUntilHeld(1, 10s));
    // Another part of the program signs in again while the request is in flight.
    const std::string fresher = signIn();
    gate->release();

    EXPECT_EQ(handle.get().Workspaces.size(), 1u);
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 0u);
    ASSERT_EQ(backend_.requestCount(Route::Workspaces), 2u);
    // Index 1 is the retry. It carries the token stored meanwhile, because that differs from the
    // one that was refused.
    EXPECT_EQ(backend_.requests(Route::Workspaces)[1].header("Authorization"), "Bearer " + fresher);
    EXPECT_TRUE(
        logs().contains("[ApiProvider] 401/403 but keychain has a fresher token — retrying without refresh"));
}

TEST_F(ApiFrameTest, ARefusedRequestWithoutAuthorizationRetriesWithTheStoredToken) {
    const std::string token = signIn();
    // A missing header differs from the stored token too, so the refusal is handled as in the test
    // above: one retry with the stored token and no refresh.
    EXPECT_FALSE(world_.run(api().makeAPICall(workspacesRequest(std::nullopt))).empty());
    ASSERT_EQ(backend_.requestCount(Route::Workspaces), 2u);
    EXPECT_EQ(backend_.requests(Route::Workspaces)[1].header("Authorization"), "Bearer " + token);
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 0u);
}

TEST_F(ApiFrameTest, ARefusalWhileNoTokenIsStoredGoesToTheRefreshWhichFails) {
    // Nothing is stored, so there is no other token to retry with and the call turns to the
    // refresh, which needs a token itself.
    auto error = thrownAs<APIServiceKeychainError>(
        [&] { world_.run(api().makeAPICall(workspacesRequest(std::nullopt))); });
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, APIServiceKeychainError::itemNotFound());
    EXPECT_TRUE(logs().contains("[ApiProvider] makeAPICall Got a 401 or 403, attempting token refresh"));
    EXPECT_TRUE(
        logs().contains("[ApiProvider] Failed to refresh token: itemNotFound. Original request failed."));
    EXPECT_FALSE(APIService::TokenState::isValid());
    // The refresh gives up before sending anything, since it has no token to exchange.
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 0u);
}

TEST_F(ApiFrameTest, AnExpiredTokenIsRefreshedStoredAndTheRequestRetried) {
    const std::string expired = signIn();
    // An expired token is refused for normal calls but can still be exchanged for a new one,
    // unlike the revoked token used further down.
    backend_.expireToken(expired);

    EXPECT_EQ(world_.run(api().fetchQuorviaWorkspaces()).Workspaces.size(), 1u);
    const std::string renewed = backend_.latestSessionToken();
    EXPECT_NE(renewed, expired);
    EXPECT_EQ(world_.storedToken(), renewed);
    // Reads the secret store directly, so the new token is shown to be saved there and not just
    // held in memory.
    EXPECT_EQ(world_.secrets().read("build.tarsel.quorvia.auth", "build.tarsel.quorvia.dev").data, renewed);
    EXPECT_EQ(backend_.lastRequest(Route::Workspaces).header("Authorization"), "Bearer " + renewed);
    EXPECT_TRUE(APIService::TokenState::isValid());
    EXPECT_TRUE(logs().contains("[ApiProvider] New token successfully exchanged"));
    EXPECT_TRUE(logs().contains("[ApiProvider] Retrying original request with refreshed token."));
}

TEST_F(ApiFrameTest, ConcurrentRefusalsShareOneRefreshAndRetryWithTheSameToken) {
    backend_.expireToken(signIn());
    ScopedHoldGate gate;
    // Keeps the refresh unanswered until all three calls have been refused and depend on it.
    backend_.setGate(Route::TokenRefresh, gate.get());

    std::vector<TaskHandle<WorkspaceContainer>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(world_.start(api().fetchQuorviaWorkspaces()));
    }
    ASSERT_TRUE(gate->waitUntilHeld(1, 10s));
    // One call runs the refresh and the other two wait for it. Opening the gate sooner would let a
    // late call find the new token already stored and take a different path.
    ASSERT_TRUE(eventually([&] {
        return logs().count("[ApiProvider] Waiting for existing token refresh task.") == 2;
    })) << logs().dump();
    gate->release();

    for (auto& call : calls) {
        EXPECT_EQ(call.get().Workspaces.size(), 1u);
    }
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 1u);
    const auto workspaceRequests = backend_.requests(Route::Workspaces);
    // Three refused requests and three retries. The refresh was held until all three were refused,
    // so indexes 3 to 5 are the retries.
    ASSERT_EQ(workspaceRequests.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(workspaceRequests[i].header("Authorization"), "Bearer " + backend_.latestSessionToken());
    }
}

TEST_F(ApiFrameTest, ARefreshRunningWhenTheLastOwnerLetsGoKeepsTheServiceUntilItEnds) {
    signIn();
    ScopedHoldGate gate;
    backend_.setGate(Route::TokenRefresh, gate.get());
    // Takes the owning pointer out of world_, so that resetting it below drops the last outside
    // owner.
    auto service = world_.releaseService();
    // Observes the service without keeping it alive, which would defeat the test.
    std::weak_ptr<APIService> watch = service;
    auto refresh = world_.start(service->refreshToken());
    ASSERT_TRUE(gate->waitUntilHeld(1, 10s));
    service.reset(); // the refresh is in flight and nothing else owns the service
    EXPECT_FALSE(watch.expired());
    gate->release();

    const std::string token = refresh.get();
    EXPECT_EQ(token, backend_.latestSessionToken());
    EXPECT_EQ(world_.storedToken(), token) << "the refresh finished its work";
    EXPECT_TRUE(watch.expired()) << "and then let the service go";
}

TEST_F(ApiFrameTest, ARefreshWithinFiveSecondsOfTheLastReturnsTheStoredTokenWithoutACall) {
    backend_.expireToken(signIn());
    // Refreshes once, and that successful refresh starts the five-second window.
    world_.run(api().fetchQuorviaWorkspaces());
    ASSERT_EQ(backend_.requestCount(Route::TokenRefresh), 1u);

    world_.clock().advance(4999ms);
    // The stored token is still good and the refusal is scripted. The request already carried that
    // token, so the call goes to the refresh, which returns the same token, and the retry
    // succeeds.
    backend_.script(Route::Workspaces, Reply::json(401, {{"message", "Unauthorized"}}));
    world_.run(api().fetchQuorviaWorkspaces());
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 1u);
    EXPECT_TRUE(logs().contains(
        "[ApiProvider] refreshToken: inside dedupe window — returning current keychain token"));

    // Brings the total to 5000 ms since the real refresh. The answer given at 4999 ms did not
    // restart the window, or this refusal would fall inside it too.
    world_.clock().advance(1ms);
    backend_.script(Route::Workspaces, Reply::json(401, {{"message", "Unauthorized"}}));
    world_.run(api().fetchQuorviaWorkspaces());
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 2u) << "5 s exactly is outside the window";
}

TEST_F(ApiFrameTest, ARefusedRefreshDeletesTheTokenAndMarksItInvalid) {
    // A revoked token can't be exchanged either, so the refresh itself is refused.
    backend_.revokeToken(signIn());

    auto error = thrownAs<NetworkError>([&] { world_.run(api().fetchQuorviaWorkspaces()); });
    ASSERT_TRUE(error);
    // The caller gets the error of the refresh, not the 401 of its own request.
    EXPECT_EQ(*error, NetworkError::unauthorized());
    EXPECT_EQ(world_.storedToken(), std::nullopt);
    EXPECT_EQ(world_.secrets().read("build.tarsel.quorvia.auth", "build.tarsel.quorvia.dev").status,
              kSecretItemNotFound);
    EXPECT_FALSE(APIService::TokenState::isValid());
    EXPECT_TRUE(logs().contains(
        LogLevel::error, "APIService",
        "[ApiProvider] Refresh token failed with authentication error unauthorized - deleting token"));
    EXPECT_TRUE(
        logs().contains("[ApiProvider] Failed to refresh token: unauthorized. Original request failed."));
    EXPECT_TRUE(logs().contains("[ApiProvider] fetchQuorviaWorkspaces unauthorized"));

    // A failed refresh does not move the dedupe window: the next refusal refreshes again at once.
    signIn();
    backend_.script(Route::Workspaces, Reply::json(401, {{"message", "Unauthorized"}}));
    world_.run(api().fetchQuorviaWorkspaces());
    // The failed refresh and this one, with no clock advance between them.
    EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 2u);
    EXPECT_TRUE(APIService::TokenState::isValid());
}

TEST_F(ApiFrameTest, ARequestRefusedAgainAfterARefreshRevokesTheToken) {
    for (int status : {401, 403}) {
        backend_.clearLog();
        world_.clock().advance(10s); // outside the dedupe window of the previous round
        signIn();
        // The previous round left the flag false. Setting it back to true makes the check below
        // show a change made in this round.
        APIService::TokenState::shared().validToken.set(true);
        // Two refusals are queued: the first starts the refresh, and the second meets the retry
        // that carries the new token.
        backend_.script(Route::Workspaces, Reply::json(status, {{"message", "refused"}}));
        backend_.script(Route::Workspaces, Reply::json(status, {{"message", "refused"}}));

        auto error = thrownAs<Error>([&] { world_.run(api().fetchQuorviaWorkspaces()); });
        ASSERT_TRUE(error) << status;
        EXPECT_TRUE(error->is(kHttpErrorDomain, status));
        // The second refusal doesn't start another refresh. The new token is deleted instead,
        // which prevents a loop of refreshing and retrying.
        EXPECT_EQ(backend_.requestCount(Route::TokenRefresh), 1u);
        EXPECT_EQ(world_.storedToken(), std::nullopt) << status;
        EXPECT_FALSE(APIService::TokenState::isValid());
        const std::string code = std::to_string(status);
        EXPECT_TRUE(logs().contains("[ApiProvider] Refresh token endpoint returned " + code +
                                    " - deleting invalid token from keychain"));
        EXPECT_TRUE(logs().contains("[ApiProvider] fetchQuorviaWorkspaces FAILED TO AUTHENTICATE "
                                    "Received non-2xx HTTP status code: " +
                                    code));
    }
}

// ---- redirects ----

TEST_F(ApiFrameTest, TheBearerTokenFollowsARedirectOnlyToTheSameHost) {
    signIn();
    // A second server with its own endpoint, so a request that followed the redirect would show up
    // in its record.
    FakeBackend elsewhere{backendOptions()};
    waitUntilServing(elsewhere);
    backend_.script(Route::Workspaces,
                    Reply::empty(302).withHeader("Location", elsewhere.apiEndpoint() + "/api/v1/workspaces"));
    auto error = thrownAs<Error>([&] { world_.run(api().fetchQuorviaWorkspaces()); });
    ASSERT_TRUE(error);
    // The redirect is not followed, so the 302 itself reaches the caller as an ordinary HTTP
    // error.
    EXPECT_TRUE(error->is(kHttpErrorDomain, 302));
    EXPECT_EQ(elsewhere.requests().size(), 0u);

    // This redirect leads back to the same address and is followed. The script is used up by then,
    // so the backend answers the second request with its own list.
    backend_.script(Route::Workspaces, Reply::empty(307).withHeader("Location", workspacesURL()));
    EXPECT_EQ(world_.run(api().fetchQuorviaWorkspaces()).Workspaces.size(), 1u);
}

} // namespace
} // namespace qv::test
