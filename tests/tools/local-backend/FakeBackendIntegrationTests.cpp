/*
 * Drives the fake API over HTTP with curl and checks both its replies and the state it records.
 * The fixture starts a backend with a fixed clock and a session for one user; a helper sends
 * requests with that session unless a test passes another token. Tests prepare or alter tokens and
 * recordings directly on the backend object, make calls, then read the object again to see what
 * was stored. The storage address is never contacted: it is just expected text inside the URLs and
 * policies the backend hands out.
 */
#include "local-backend/FakeBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/backend/CurlCall.h"

namespace qv::test {
namespace {

using ::testing::StartsWith;
using Route = FakeBackend::Route;
using namespace std::chrono;

// Noon UTC on 1 March 2025. The dates expected in the signed URLs and policies below are worked
// out from this, so changing it means changing them too.
const system_clock::time_point kNow = sys_days{year{2025} / 3 / 1} + hours(12);

class FakeBackendTest : public ::testing::Test {
protected:
    // Static because the constructor's initializer list calls it to build the backend, before the
    // fixture is complete.
    static FakeBackend::Options options() {
        FakeBackend::Options options;
        options.storageEndpoint = "http://127.0.0.1:4569";
        // With the clock standing still, expiry is brought about by expireToken and not by
        // waiting.
        options.now = [] {
            return kNow;
        };
        return options;
    }

    FakeBackendTest() : backend_(options()) {
        token_ = backend_.issueSessionToken("user-1", "ann@example.com");
    }

    // Sends a JSON request with a bearer token. Leaving `token` out means the fixture's session,
    // while an empty string is sent as an empty token. An Authorization header is added in any
    // case, so a request without one has to go through curlCall directly.
    CurlReply call(const std::string& method, const std::string& path, const std::string& body = "",
                   std::optional<std::string> token = std::nullopt,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Content-Type", "application/json");
        headers.emplace_back("Accept", "application/json");
        headers.emplace_back("Authorization", "Bearer " + token.value_or(token_));
        return curlCall({method, backend_.apiEndpoint() + path, headers, body});
    }

    // Creates a recording owned by user-1 and returns its id. A refused creation ends the test
    // with an exception, since the missing id does not convert to a string.
    std::string createRecording() {
        auto reply = call("POST", "/api/v1/recordings/create", R"({"project":{"uuid":"U1"}})");
        return nlohmann::json::parse(reply.body)["recording"]["id"];
    }

    FakeBackend backend_;
    std::string token_;
};

TEST_F(FakeBackendTest, SignInExchangeIssuesASessionTokenOnce) {
    const std::string signIn = backend_.issueSignInToken("user-7", "bo@example.com");
    const std::string body =
        R"({"user_id":"user-7","client_id":"UUID: 1","client_description":"Model: x Name: y"})";

    // The sign-in token travels as the bearer token, in the place where other routes expect a
    // session.
    auto reply = call("POST", "/api/v1/auth/token/exchange", body, signIn);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string session = nlohmann::json::parse(reply.body)["token"];
    // tokenClaims is given nothing but the token, so the user and email must be carried inside it.
    EXPECT_EQ(FakeBackend::tokenClaims(session)["userId"], "user-7");
    EXPECT_EQ(FakeBackend::tokenClaims(session)["email"], "bo@example.com");
    EXPECT_EQ(backend_.latestSessionToken(), session);
    EXPECT_EQ(call("GET", "/api/v1/workspaces", "", session).status, 200);
    EXPECT_EQ(backend_.lastRequest(Route::TokenExchange).json()["user_id"], "user-7");

    // Token and body are those that got 200 above, so the earlier use is what turns the answer
    // into 401.
    EXPECT_EQ(call("POST", "/api/v1/auth/token/exchange", body, signIn).status, 401)
        << "sign-in tokens are single-use";
}

// Separates the reasons for refusal: 401 for the token itself, 400 for the body, 403 when both are
// well formed but name different users.
TEST_F(FakeBackendTest, SignInExchangeRefusals) {
    struct Case {
        const char* name;
        bool knownToken;
        std::string body;
        long status;
    } cases[] = {
        {"unknown sign-in token", false, R"({"user_id":"u2","client_id":"c","client_description":"d"})", 401},
        {"body without client_id", true, R"({"user_id":"u2","client_description":"d"})", 400},
        {"body that is not JSON", true, "user_id=u2", 400},
        {"token of another user", true, R"({"user_id":"u3","client_id":"c","client_description":"d"})", 403},
    };
    for (const auto& c : cases) {
        // A new token for each case that needs a known one, so that single use cannot be what
        // causes the refusal. It belongs to u2, which is why the body naming u3 gets 403.
        std::string signIn = c.knownToken ? backend_.issueSignInToken("u2") : "signin-forged";
        EXPECT_EQ(call("POST", "/api/v1/auth/token/exchange", c.body, signIn).status, c.status) << c.name;
    }
    const std::string withoutEmail = backend_.issueSessionToken("u9");
    // A session issued without an email has no such claim at all, rather than an empty one.
    EXPECT_FALSE(FakeBackend::tokenClaims(withoutEmail).contains("email"));
}

TEST_F(FakeBackendTest, RefreshAcceptsExpiredButNotRevokedSessions) {
    const std::vector<std::pair<std::string, std::string>> clientHeaders = {{"x-client-name", "mac"},
                                                                            {"x-client-version", "1.2.3"}};
    // Expiry closes the ordinary routes but leaves the token good for a refresh, which the next
    // call shows by sending this same token.
    backend_.expireToken(token_);
    EXPECT_EQ(call("GET", "/api/v1/workspaces").status, 401);

    auto refreshed = call("POST", "/api/v1/auth/token/refresh", "", std::nullopt, clientHeaders);
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    const std::string fresh = nlohmann::json::parse(refreshed.body)["token"];
    EXPECT_NE(fresh, token_);
    EXPECT_EQ(FakeBackend::tokenClaims(fresh)["userId"], "user-1");
    EXPECT_EQ(call("GET", "/api/v1/workspaces", "", fresh).status, 200);

    // The token is still valid here, so the missing version header accounts for the 400.
    EXPECT_EQ(call("POST", "/api/v1/auth/token/refresh", "", fresh, {{"x-client-name", "mac"}}).status, 400)
        << "both client headers are required";
    // Revoking, unlike expiry, closes the refresh route too.
    backend_.revokeToken(fresh);
    EXPECT_EQ(call("POST", "/api/v1/auth/token/refresh", "", fresh, clientHeaders).status, 401);
    EXPECT_EQ(call("GET", "/api/v1/workspaces", "", fresh).status, 401);
}

TEST_F(FakeBackendTest, AuthorisedRoutesRefuseMissingUnknownAndRevokedTokens) {
    // The recording exists and belongs to user-1, so a 401 below comes from the token and not from
    // a bad id.
    const std::string id = createRecording();
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"POST", "/api/v1/recordings/create"},
        {"PUT", "/api/v1/recordings/" + id + "/part"},
        {"POST", "/api/v1/recordings/" + id + "/upload-policy"},
        {"POST", "/api/v1/recordings/" + id + "/completed"},
        {"POST", "/api/v1/recordings/" + id + "/parts/a.m4s/uploaded"},
        {"GET", "/api/v1/workspaces"},
        {"DELETE", "/api/v1/recordings/" + id}};
    const std::string revoked = backend_.issueSessionToken("user-1");
    backend_.revokeToken(revoked);
    for (const auto& [method, path] : routes) {
        // Goes around call(), which would add an Authorization header.
        auto withoutHeader = curlCall({method, backend_.apiEndpoint() + path, {}, "{}"});
        EXPECT_EQ(withoutHeader.status, 401) << method << " " << path;
        EXPECT_EQ(call(method, path, "{}", "not-a-token").status, 401) << method << " " << path;
        EXPECT_EQ(call(method, path, "{}", revoked).status, 401) << method << " " << path;
    }
    // The list includes a DELETE for this recording; a refused call must not have carried it out.
    EXPECT_FALSE(backend_.recording(id)->gone);
}

TEST_F(FakeBackendTest, CreateRecordingRepliesWithIdsAndWorkspace) {
    // The order counts: a request naming no workspace gets the first of these, as the second
    // creation below shows.
    backend_.setWorkspaces({{"ws-a", "A", "a", ""}, {"ws-b", "B", "b", "team"}});

    auto reply = call("POST", "/api/v1/recordings/create",
                      R"({"project":{"uuid":"U1","name":"Take"},"layout_id":"L1","workspace_id":"ws-b"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto json = nlohmann::json::parse(reply.body);
    const std::string id = json["recording"]["id"];
    // The ids cannot be known beforehand, so the expected object takes them from the reply.
    // Comparing whole objects then also rules out extra keys.
    EXPECT_EQ(json, nlohmann::json({{"recording", {{"id", id}, {"share_id", json["recording"]["share_id"]}}},
                                    {"workspace_id", "ws-b"}}));
    auto stored = backend_.recording(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->project["name"], "Take");
    EXPECT_EQ(stored->layoutId, "L1");
    EXPECT_EQ(stored->userId, "user-1");

    auto defaulted =
        nlohmann::json::parse(call("POST", "/api/v1/recordings/create", R"({"project":{}})").body);
    EXPECT_EQ(defaulted["workspace_id"], "ws-a");
    EXPECT_NE(defaulted["recording"]["id"], id);

    // A workspace outside the list is refused, not replaced by the default.
    EXPECT_EQ(call("POST", "/api/v1/recordings/create", R"({"project":{},"workspace_id":"ws-x"})").status,
              400);
    // An empty project was accepted above, but a body with no project is not.
    EXPECT_EQ(call("POST", "/api/v1/recordings/create", R"({"layout_id":"L1"})").status, 400);
    // The two accepted creations count; the two refused ones stored nothing.
    EXPECT_EQ(backend_.recordings().size(), 2u);
}

TEST_F(FakeBackendTest, PartUrlIsAPresignedPutForThePartsKey) {
    const std::string id = createRecording();
    auto reply = call(
        "PUT", "/api/v1/recordings/" + id + "/part",
        R"({"part":"screen-1.m4s","uuid":"U1","meta":{"fragment-start":"2.0","fragment-duration":"2.0"}})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string url = nlohmann::json::parse(reply.body)["put_url"];
    // The path is the bucket, then the key: "recordings/", the recording's id and the part name.
    EXPECT_THAT(url, StartsWith("http://127.0.0.1:4569/quorvia-test/recordings/" + id + "/screen-1.m4s?"));
    // The credential's slashes appear encoded as %2F, and its day and the date come from the fixed
    // clock. Entries of the request's meta turn into x-amz-meta- parameters, and part-name is
    // added although the request's meta did not hold it.
    for (const char* item : {"X-Amz-Algorithm=AWS4-HMAC-SHA256",
                             "X-Amz-Credential=S3RVER%2F20250301%2Fus-east-1%2Fs3%2Faws4_request",
                             "X-Amz-Date=20250301T120000Z", "X-Amz-Expires=3600", "X-Amz-SignedHeaders=host",
                             "X-Amz-Signature=", "x-amz-meta-fragment-start=2.0",
                             "x-amz-meta-fragment-duration=2.0", "x-amz-meta-part-name=screen-1.m4s"})
        EXPECT_NE(url.find(item), std::string::npos) << item << " in " << url;
    EXPECT_EQ(backend_.recording(id)->presignedParts, std::vector<std::string>{"screen-1.m4s"});

    // Without meta the URL is still issued, but carries no fragment parameters.
    auto withoutMeta =
        call("PUT", "/api/v1/recordings/" + id + "/part", R"({"part":"final-screen.json","uuid":"U1"})");
    EXPECT_EQ(nlohmann::json::parse(withoutMeta.body)["put_url"].get<std::string>().find("fragment"),
              std::string::npos);
    // A slash in the part name would put the object a level deeper in the key, and is refused.
    EXPECT_EQ(call("PUT", "/api/v1/recordings/" + id + "/part", R"({"part":"a/b.m4s","uuid":"U1"})").status,
              400);
    // Meta values must be strings: the number 2 is refused where "2.0" passed above.
    EXPECT_EQ(call("PUT", "/api/v1/recordings/" + id + "/part",
                   R"({"part":"a.m4s","uuid":"U1","meta":{"fragment-start":2}})")
                  .status,
              400);
}

TEST_F(FakeBackendTest, UploadPolicyReplyHasThePostTargetAndFields) {
    const std::string id = createRecording();
    auto reply = call("POST", "/api/v1/recordings/" + id + "/upload-policy", R"({"uuid":"U1"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto json = nlohmann::json::parse(reply.body);

    EXPECT_EQ(json["policy"]["url"], "http://127.0.0.1:4569/quorvia-test");
    EXPECT_EQ(json["prefix"], "recordings/" + id + "/");
    EXPECT_EQ(json["uuid"], "U1");
    // The default lifetime is one hour: 12:00 by the fixed clock plus 3600 seconds.
    EXPECT_EQ(json["expires_at"], "2025-03-01T13:00:00.000Z");
    const auto& fields = json["policy"]["fields"];
    // ${filename} is left as it is, since S3 fills in the uploaded file's name when the form is
    // posted.
    EXPECT_EQ(fields["key"], "recordings/" + id + "/${filename}");
    for (const char* name :
         {"policy", "x-amz-algorithm", "x-amz-credential", "x-amz-date", "x-amz-signature"})
        EXPECT_TRUE(fields.contains(name)) << name;
    // The five names above and "key", with nothing further.
    EXPECT_EQ(fields.size(), 6u);
    EXPECT_EQ(backend_.recording(id)->policyUuids, std::vector<std::string>{"U1"});

    // Applies to policies issued from now on: 12:00:00 plus 5 seconds gives the expiry below.
    backend_.setPolicyLifetime(seconds(5));
    auto shortLived = nlohmann::json::parse(
        call("POST", "/api/v1/recordings/" + id + "/upload-policy", R"({"uuid":"U1"})").body);
    EXPECT_EQ(shortLived["expires_at"], "2025-03-01T12:00:05.000Z");
    EXPECT_EQ(call("POST", "/api/v1/recordings/" + id + "/upload-policy", "{}").status, 400);
}

TEST_F(FakeBackendTest, RecordingCallsAnswer404ForUnknownOrForeignAnd410ForDeleted) {
    // Three recordings for three answers: one of the caller's own, one of user-2, and one marked
    // gone. Another user's recording answers 404 just like an unknown id, so the reply does not
    // tell that it exists.
    const std::string mine = createRecording();
    const std::string theirs = backend_.addRecording("user-2");
    const std::string deleted = createRecording();
    backend_.markRecordingGone(deleted);

    struct Case {
        // The bodies are valid for their routes, so the recording alone decides the status; the
        // final loop confirms this by getting 200 with the same bodies. DELETE has to stay last in
        // the list, because after it the others would get 410.
        std::string method, suffix, body;
    } calls[] = {{"PUT", "/part", R"({"part":"a.m4s","uuid":"U"})"},
                 {"POST", "/upload-policy", R"({"uuid":"U"})"},
                 {"POST", "/completed", ""},
                 {"POST", "/parts/a.m4s/uploaded", R"({"key":"k","metadata":{}})"},
                 {"DELETE", "", ""}};
    for (const auto& c : calls) {
        EXPECT_EQ(call(c.method, "/api/v1/recordings/rec-none" + c.suffix, c.body).status, 404) << c.suffix;
        EXPECT_EQ(call(c.method, "/api/v1/recordings/" + theirs + c.suffix, c.body).status, 404) << c.suffix;
        EXPECT_EQ(call(c.method, "/api/v1/recordings/" + deleted + c.suffix, c.body).status, 410) << c.suffix;
    }
    // The successful order last: deleting ends the recording.
    for (const auto& c : calls)
        EXPECT_EQ(call(c.method, "/api/v1/recordings/" + mine + c.suffix, c.body).status, 200) << c.suffix;
}

TEST_F(FakeBackendTest, CompletionPartReportsDeletionAndWorkspacesChangeState) {
    const std::string id = createRecording();
    EXPECT_EQ(call("POST", "/api/v1/recordings/" + id + "/parts/screen-1.m4s/uploaded",
                   R"({"key":"recordings/x/screen-1.m4s","metadata":{"part-name":"screen-1.m4s"}})")
                  .status,
              200);
    // A report without metadata is refused and not stored: the list of reports still has one entry
    // below.
    EXPECT_EQ(call("POST", "/api/v1/recordings/" + id + "/parts/a.m4s/uploaded", R"({"key":"k"})").status,
              400);
    EXPECT_EQ(call("POST", "/api/v1/recordings/" + id + "/completed").status, 200);
    auto state = backend_.recording(id);
    EXPECT_TRUE(state->completed);
    // An ASSERT, because the lines after it index the first report.
    ASSERT_EQ(state->uploadedReports.size(), 1u);
    EXPECT_EQ(state->uploadedReports[0]["part"], "screen-1.m4s");
    EXPECT_EQ(state->uploadedReports[0]["metadata"]["part-name"], "screen-1.m4s");

    EXPECT_EQ(call("DELETE", "/api/v1/recordings/" + id).status, 200);
    // A deleted recording is kept and flagged as gone, which is how a second DELETE can answer 410
    // instead of 404.
    EXPECT_TRUE(backend_.recording(id)->gone);
    EXPECT_EQ(call("DELETE", "/api/v1/recordings/" + id).status, 410);

    auto workspaces = nlohmann::json::parse(call("GET", "/api/v1/workspaces").body);
    // The workspace a backend offers when setWorkspaces was not called. Both sides are parsed
    // JSON, so neither key order nor line breaks matter.
    EXPECT_EQ(workspaces, nlohmann::json::parse(R"({"workspaces":[{"id":"ws-personal","name":"Personal",
        "safename":"personal","description":"Your own recordings"}]})"));
}

TEST_F(FakeBackendTest, PathIdsArriveDecodedAndUnknownPathsAreLoggedAsUnmatched) {
    const std::string id = createRecording();
    EXPECT_EQ(call("POST", "/api/v1/recordings/" + id + "/parts/screen%201.m4s/uploaded",
                   R"({"key":"k","metadata":{}})")
                  .status,
              200);
    // The part name is stored decoded, with a space for %20, while the logged target keeps the
    // encoded form that was sent.
    EXPECT_EQ(backend_.recording(id)->uploadedReports.at(0)["part"], "screen 1.m4s");
    EXPECT_EQ(backend_.lastRequest(Route::PartUploaded).target,
              "/api/v1/recordings/" + id + "/parts/screen%201.m4s/uploaded");

    EXPECT_EQ(call("GET", "/api/v1/nothing").status, 404);
    // A request that fits no route is still logged, under the name "unmatched", so a test can find
    // calls to wrong paths.
    EXPECT_EQ(backend_.lastRequest("unmatched").path, "/api/v1/nothing");
}

} // namespace
} // namespace qv::test
