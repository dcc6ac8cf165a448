// The recording, upload, workspace and delete calls: what each sends and how each reads the reply, against
// the fake backend over real HTTP.

#include "core/api/APIService.h"

#include "core/api/ApiTestFixture.h"
#include "core/foundation/Preferences.h"
#include "local-backend/FakeBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Route = FakeBackend::Route;

// The fixture calls this in a member initialiser, so the backend has its options before it starts.
// Settings not touched here keep their defaults.
FakeBackend::Options backendOptions() {
    FakeBackend::Options options;
    options.storageEndpoint = "http://127.0.0.1:9"; // policies and part URLs only name it
    return options;
}

// Leaves layoutID and workspaceId unset, so a test that wants them in the request must set them
// itself. The half second in the timestamp shows whether fractions survive encoding.
ProjectJson sampleProject() {
    ProjectJson project;
    project.appVersion = "1.2.3";
    project.client = "mac";
    project.uuid = "6F1A2B3C-0000-4000-8000-000000000001";
    project.packageName = "Recording 1.quorvia";
    project.screenTimestamp = Date(760000000.5);
    return project;
}

// GoogleTest builds a fresh fixture for each test, so scripted replies and recorded requests don't
// carry over. A test signs in, makes a call through world_, then compares the request the backend
// recorded with the result and the captured log. Tests of the signed-out case depend on no token
// being stored when they start, which is why signing in is a separate step and not part of SetUp.
class ApiCallsTest : public ::testing::Test {
protected:
    // Must stay declared before world_: members are initialised in declaration order and world_
    // takes this backend's endpoint. Destruction runs in reverse, so the client side goes before
    // the server it talks to.
    FakeBackend backend_{backendOptions()};
    ApiWorld world_{backend_.apiEndpoint()};

    // A call made before the server accepts connections would fail as a transport error and hide
    // what the test is about.
    void SetUp() override { waitUntilServing(backend_); }
    std::string token_;

    APIService& api() { return world_.api(); }
    LogCapture& logs() { return world_.logs(); }

    // The backend issues the token, so it will accept it later; storeToken then puts it where the
    // service looks it up. The copy in token_ is what expectFrameHeaders compares with, so that
    // helper is only meaningful after this has run.
    void signIn() {
        token_ = backend_.issueSessionToken("user-1", "ann@example.com");
        APIService::storeToken(token_);
    }

    // The headers every authorised call sends; Cache-Control only on the recording and upload calls.
    void expectFrameHeaders(const RecordedRequest& request, bool noCache) {
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token_);
        // Compares presence with the flag, so passing false checks that the header is absent
        // rather than skipping the check.
        EXPECT_EQ(request.hasHeader("Cache-Control"), noCache);
        if (noCache) {
            EXPECT_EQ(request.header("Cache-Control"), "no-cache");
        }
    }
};

// ---- create recording ----

TEST_F(ApiCallsTest, CreateRecordingPostsTheProjectAndReturnsTheBackendsIds) {
    signIn();
    // The backend has to know ws-team before the call, because it answers an unknown workspace id
    // with 400, as the next test shows.
    backend_.setWorkspaces(
        {{"ws-personal", "Personal", "personal", "Mine"}, {"ws-team", "Team", "team", "Ours"}});
    auto project = sampleProject();
    project.layoutID = "layout-7";
    project.workspaceId = "ws-team";

    // run drives the task to its end and hands back its result; an exception from the call comes
    // out here.
    Recording recording = world_.run(api().createRecording(project));

    const auto request = backend_.lastRequest(Route::CreateRecording);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/recordings/create");
    expectFrameHeaders(request, true);
    // The whole body is compared, so an unexpected extra top-level key fails the test just as a
    // missing one does.
    EXPECT_EQ(request.json(),
              (Json{{"project", Json(project)}, {"layout_id", "layout-7"}, {"workspace_id", "ws-team"}}));
    // The comparison above uses the same project encoder on both sides and would follow any change
    // in it. This line pins the date to a literal number.
    EXPECT_EQ(request.json()["project"]["screen_timestamp"], 760000000.5) << "dates as seconds since 2001";

    // Comparing with the backend's own record shows that the ids came from the reply, since the
    // client never chose them.
    const auto stored = backend_.recordings().at(0);
    EXPECT_EQ(recording.recordingDetails.id, stored.id);
    EXPECT_EQ(recording.recordingDetails.shareId, stored.shareId);
    EXPECT_EQ(recording.workspaceId, "ws-team");
    EXPECT_TRUE(logs().contains("[ApiProvider] " + backend_.apiEndpoint() + "/api/v1/recordings/create"));
}

TEST_F(ApiCallsTest, CreateRecordingLeavesAbsentIdsOutAndLogsABadRequest) {
    signIn();
    // Neither id is set here. The checks below want the keys missing altogether; a key holding
    // null would still count as contained and fail.
    world_.run(api().createRecording(sampleProject()));
    const auto body = backend_.lastRequest(Route::CreateRecording).json();
    EXPECT_FALSE(body.contains("layout_id"));
    EXPECT_FALSE(body.contains("workspace_id"));

    // The backend was given no workspace with this id, so it refuses the request by itself,
    // without a scripted reply.
    auto project = sampleProject();
    project.workspaceId = "ws-unknown";
    auto error = thrownAs<Error>([&] { world_.run(api().createRecording(project)); });
    // ASSERT ends the test here if nothing was thrown, because the next line dereferences the
    // result.
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kHttpErrorDomain, 400));
    EXPECT_TRUE(
        logs().contains(LogLevel::error, "APIService",
                        "[ApiProvider] createRecording BAD REQUEST Received non-2xx HTTP status code: 400"));
}

// ---- part URL ----

TEST_F(ApiCallsTest, CreateFragmentUploadSendsTheFileNameAndBothFragmentValues) {
    signIn();
    // The recording belongs to the same user id that signIn uses.
    const std::string id = backend_.addRecording("user-1");

    // Passes a full path, though only its last component may be sent:
    // /home/ann/.../screen/screen-3.m4s becomes the part name screen-3.m4s.
    Part part = world_.run(api().createFragmentUpload(
        "/home/ann/Videos/Quorvia/R.quorvia/screen/screen-3.m4s", id, "U-1", 2.0, 1.5));

    const auto request = backend_.lastRequest(Route::Part);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/api/v1/recordings/" + id + "/part");
    expectFrameHeaders(request, true);
    // The fragment values travel as strings inside meta, and a whole number keeps its decimal: 2.0
    // is sent as "2.0", not "2".
    EXPECT_EQ(request.json(), (Json{{"part", "screen-3.m4s"},
                                    {"uuid", "U-1"},
                                    {"meta", {{"fragment-start", "2.0"}, {"fragment-duration", "1.5"}}}}));
    EXPECT_THAT(part.putUrl, HasSubstr("X-Amz-Signature="));

    // The presigned credential of the reply never reaches the log.
    const auto texts = logs().texts();
    // rfind with position 0 can only match at the start of the text, so this is a prefix test that
    // doesn't scan the rest of the line.
    auto line = std::find_if(texts.begin(), texts.end(), [](const std::string& text) {
        return text.rfind("[ApiProvider] createFragmentUpload returned: ", 0) == 0;
    });
    ASSERT_NE(line, texts.end());
    // Only the query after the question mark is replaced, so the rest of the URL can still be read
    // in the log.
    EXPECT_THAT(*line, HasSubstr("?<redacted>"));
    EXPECT_THAT(*line, Not(HasSubstr("X-Amz-Credential")));
    // The line ends with a space after the reply. Since the match is on exact text elsewhere,
    // dropping that space would be a visible change.
    EXPECT_EQ(line->back(), ' ');
}

TEST_F(ApiCallsTest, ALongReplyIsQuotedOnlyInPartInItsLogLine) {
    signIn();
    const std::string id = backend_.addRecording("user-1");
    // A reply far longer than a log line should quote, with a URL and a run of backslashes in it.
    const std::string filler = "https:\\/\\/cdn.example\\/a?b=" + std::string(20 * 1000, '\\') + "c";
    const std::string putUrl = "https://s3.example/b/k?X-Amz-Credential=A&X-Amz-Signature=abc";
    // JSON writes each backslash as two, so the 20,000 in the filler take 40,000 characters on the
    // wire. The reply must be shortened for the log while put_url is still decoded in full.
    backend_.script(Route::Part, Reply::json(200, {{"put_url", putUrl}, {"note", filler}}));
    backend_.script(Route::PartUploaded, Reply::json(200, {{"note", filler}}));

    Part part =
        world_.run(api().createFragmentUpload("/tmp/screen-1.m4s", id, "U-1", std::nullopt, std::nullopt));
    // Redaction and shortening apply to the log text only; the caller gets the URL with its
    // signature, which the upload needs.
    EXPECT_EQ(part.putUrl, putUrl);
    world_.run(api().notifyUploadComplete(id, "screen-1.m4s", "k", {}));

    // Both calls quote their reply in the log, so the same limits are checked for each prefix.
    for (const std::string prefix :
         {"[ApiProvider] createFragmentUpload returned: ", "[ApiProvider] notifyUploadComplete returned: "}) {
        const auto texts = logs().texts();
        auto line = std::find_if(texts.begin(), texts.end(),
                                 [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
        ASSERT_NE(line, texts.end()) << prefix;
        // Under 10,000 characters, although the reply is more than four times that long.
        EXPECT_LT(line->size(), 10 * 1000u) << prefix;
        // A shortened line states a size in bytes, so a reader can tell that the quote is
        // incomplete.
        EXPECT_THAT(*line, HasSubstr(" bytes)")) << prefix;
        EXPECT_THAT(*line, Not(HasSubstr("X-Amz-Credential"))) << prefix;
    }
}

TEST_F(ApiCallsTest, CreateFragmentUploadWithOneFragmentValueSendsNoMeta) {
    signIn();
    const std::string id = backend_.addRecording("user-1");
    // A start of 2.0 without a duration is dropped entirely: meta is sent with both values or not
    // at all.
    world_.run(api().createFragmentUpload("/tmp/audio-1.m4s", id, "U-1", 2.0, std::nullopt));
    EXPECT_EQ(backend_.lastRequest(Route::Part).json(), (Json{{"part", "audio-1.m4s"}, {"uuid", "U-1"}}));
}

// ---- upload policy ----

TEST_F(ApiCallsTest, GetUploadPolicyPostsTheUuidAndDecodesThePolicy) {
    signIn();
    const std::string id = backend_.addRecording("user-1");

    UploadPolicy policy = world_.run(api().getUploadPolicy(id, "U-1"));

    const auto request = backend_.lastRequest(Route::UploadPolicy);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/v1/recordings/" + id + "/upload-policy");
    expectFrameHeaders(request, true);
    EXPECT_EQ(request.json(), (Json{{"uuid", "U-1"}}));

    // Expected values are taken from the body the backend actually sent, so they stay right even
    // when it generates new ones for each call.
    const Json reply = Json::parse(request.replyBody);
    EXPECT_EQ(policy.prefix, FakeBackend::keyPrefixFor(id));
    EXPECT_EQ(policy.uuid, "U-1");
    EXPECT_EQ(policy.expiresAt, reply["expires_at"].get<std::string>());
    EXPECT_EQ(policy.policy.url, reply["policy"]["url"].get<std::string>());
    EXPECT_EQ(Json(policy.policy.fields), reply["policy"]["fields"]) << "field names exactly as sent";
    // Guards the comparison above, which would also hold if both field maps were empty.
    EXPECT_TRUE(policy.policy.fields.count("key"));
}

TEST_F(ApiCallsTest, APolicyWithoutAPrefixFailsToDecodeAndIsLogged) {
    signIn();
    // The scripted reply stands in for the backend's own answer, so rec-1 need not exist. Its
    // status is 200 and its JSON is valid, which leaves decoding as the step that fails.
    backend_.script(Route::UploadPolicy,
                    Reply::json(200, {{"policy", {{"url", "u"}, {"fields", Json::object()}}},
                                      {"uuid", "U-1"},
                                      {"expiresAt", "2025-03-01T12:00:00Z"}}));
    EXPECT_THROW(world_.run(api().getUploadPolicy("rec-1", "U-1")), JsonError);
    EXPECT_TRUE(logs().containsSubstring("[ApiProvider] getUploadPolicy keyNotFound"));
}

// ---- completion calls ----

TEST_F(ApiCallsTest, TheCompletionCallsPostToTheirPaths) {
    signIn();
    const std::string id = backend_.addRecording("user-1");

    // The part name goes into the path, while the key and the metadata go into the body; the
    // metadata map is passed on with its names unchanged.
    world_.run(api().notifyUploadComplete(id, "screen-1.m4s", "recordings/" + id + "/screen-1.m4s",
                                          {{"fragment-start", "0.0"}, {"part-name", "screen-1.m4s"}}));
    const auto uploaded = backend_.lastRequest(Route::PartUploaded);
    EXPECT_EQ(uploaded.method, "POST");
    EXPECT_EQ(uploaded.target, "/api/v1/recordings/" + id + "/parts/screen-1.m4s/uploaded");
    expectFrameHeaders(uploaded, true);
    EXPECT_EQ(uploaded.json(),
              (Json{{"key", "recordings/" + id + "/screen-1.m4s"},
                    {"metadata", {{"fragment-start", "0.0"}, {"part-name", "screen-1.m4s"}}}}));
    EXPECT_TRUE(logs().contains("[ApiProvider] notifyUploadComplete returned: " + uploaded.replyBody));

    world_.run(api().notifyRecordingUploadComplete(id));
    const auto completed = backend_.lastRequest(Route::Completed);
    EXPECT_EQ(completed.method, "POST");
    EXPECT_EQ(completed.target, "/api/v1/recordings/" + id + "/completed");
    expectFrameHeaders(completed, true);
    // The recording is identified by the path alone, so this POST carries no body.
    EXPECT_TRUE(completed.body.empty());
    // Checks the effect as well as the request: the backend has marked this recording as
    // completed.
    EXPECT_TRUE(backend_.recording(id)->completed);
    EXPECT_TRUE(logs().contains("[ApiProvider] notifyRecordingUploadComplete: " + backend_.apiEndpoint() +
                                "/api/v1/recordings/" + id + "/completed"));
}

TEST_F(ApiCallsTest, AFinalRefusalOfTheRecordingCompletionLogsTwoLines) {
    signIn();
    // A single scripted 401 would be used up by the first attempt, and the retry after the token
    // refresh would get the backend's own answer. scriptAlways keeps refusing, so the refusal
    // becomes final.
    backend_.scriptAlways(Route::Completed, Reply::json(401, {{"message", "Unauthorized"}}));
    EXPECT_THROW(world_.run(api().notifyRecordingUploadComplete("rec-1")), Error);
    const std::string description = "Received non-2xx HTTP status code: 401";
    // An authentication refusal gets its own line, and the general failure line with the same
    // description follows from the same error.
    EXPECT_TRUE(
        logs().contains("[ApiProvider] notifyRecordingUploadComplete FAILED TO AUTHENTICATE " + description));
    EXPECT_TRUE(logs().contains("[ApiProvider] notifyRecordingUploadComplete " + description));
}

TEST_F(ApiCallsTest, EmptyRepliesFailTheDecodingCallsButNotTheNotifications) {
    signIn();
    // Each route answers with success but no body, so a failure below can only come from reading
    // the reply.
    for (auto route :
         {Route::CreateRecording, Route::Part, Route::UploadPolicy, Route::PartUploaded, Route::Completed}) {
        backend_.scriptAlways(route, Reply::empty(200));
    }
    EXPECT_THROW(world_.run(api().createRecording(sampleProject())), JsonError);
    EXPECT_THROW(world_.run(api().createFragmentUpload("/tmp/a.m4s", "r", "U", std::nullopt, std::nullopt)),
                 JsonError);
    EXPECT_THROW(world_.run(api().getUploadPolicy("r", "U")), JsonError);
    // The two notifications need nothing from the reply, so an empty one counts as success.
    EXPECT_NO_THROW(world_.run(api().notifyUploadComplete("r", "a.m4s", "k", {})));
    EXPECT_NO_THROW(world_.run(api().notifyRecordingUploadComplete("r")));
}

TEST_F(ApiCallsTest, WithoutATokenTheRecordingCallsRefuseAtOnceSendingNothing) {
    // The name in call is also part of the log text expected below, so it has to match the method
    // name exactly.
    struct Case {
        const char* call;
        // The calls return different types. Wrapping each in a coroutine that drops the result
        // gives them one signature, so a single loop can run them all.
        std::function<Task<void>(APIService&)> run;
    };
    const std::vector<Case> cases = {
        {"createRecording",
         [](APIService& a) -> Task<void> {
             co_await a.createRecording(sampleProject());
         }},
        {"createFragmentUpload",
         [](APIService& a) -> Task<void> {
             co_await a.createFragmentUpload("/tmp/a.m4s", "r", "U", 1.0, 2.0);
         }},
        {"getUploadPolicy",
         [](APIService& a) -> Task<void> {
             co_await a.getUploadPolicy("r", "U");
         }},
        {"notifyUploadComplete",
         [](APIService& a) -> Task<void> {
             co_await a.notifyUploadComplete("r", "a", "k", {});
         }},
        {"notifyRecordingUploadComplete",
         [](APIService& a) -> Task<void> {
             co_await a.notifyRecordingUploadComplete("r");
         }},
    };
    for (const auto& c : cases) {
        auto error = thrownAs<APIServiceKeychainError>([&] { world_.run(c.run(api())); });
        ASSERT_TRUE(error) << c.call;
        EXPECT_EQ(*error, APIServiceKeychainError::itemNotFound());
        // Counts exactly one line, which also shows that a call doesn't repeat its refusal in the
        // log.
        EXPECT_EQ(logs().count(std::string("[ApiProvider] ") + c.call +
                               ": no auth token, refusing request itemNotFound"),
                  1u);
    }
    // An empty string is stored rather than nothing, yet the call must refuse in the same way as
    // with no token.
    APIService::storeToken("");
    EXPECT_THROW(world_.run(api().getUploadPolicy("r", "U")), APIServiceKeychainError)
        << "an empty token is none";
    // Checked once at the end, so it covers the five calls in the table and the one with the empty
    // token.
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(ApiCallsTest, IdsAndNamesStayOnePathSegment) {
    signIn();
    // The slash is sent as %2F, so "../workspaces" remains a strange recording id. Left as it is,
    // the path could resolve to the workspaces route. The call throws because no recording has
    // that id.
    EXPECT_THROW(world_.run(api().deleteRecording("../workspaces")), Error);
    EXPECT_EQ(backend_.requests().back().target, "/api/v1/recordings/..%2Fworkspaces");
    EXPECT_EQ(backend_.requestCount(Route::Workspaces), 0u);

    // A raw question mark would start the query and a raw hash the fragment, either one cutting
    // the path before /uploaded. They are sent as %3F and %23, and the space as %20.
    EXPECT_THROW(world_.run(api().notifyUploadComplete("rec 1", "a?b#c.m4s", "k", {})), Error);
    EXPECT_EQ(backend_.requests().back().target, "/api/v1/recordings/rec%201/parts/a%3Fb%23c.m4s/uploaded");
}

// ---- workspaces ----

TEST_F(ApiCallsTest, FetchWorkspacesGetsTheListWithoutCacheControl) {
    signIn();
    backend_.setWorkspaces({{"ws-a", "A", "a", "First"}, {"ws-b", "B", "b", "Second"}});
    WorkspaceContainer container = world_.run(api().fetchQuorviaWorkspaces());
    // Stops the test before Workspaces[1] is read if the list is shorter than expected.
    ASSERT_EQ(container.Workspaces.size(), 2u);
    EXPECT_EQ(container.Workspaces[1].id, "ws-b");
    EXPECT_EQ(container.Workspaces[1].description, "Second");

    const auto request = backend_.lastRequest(Route::Workspaces);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/v1/workspaces");
    expectFrameHeaders(request, false);
    EXPECT_TRUE(request.body.empty());
}

TEST_F(ApiCallsTest, TheWorkspaceListDecodesStrictly) {
    signIn();
    // A complete entry; the copy below lacks only safename, so that missing field is the one
    // difference.
    const Json entry = {{"id", "w"}, {"name", "n"}, {"safename", "s"}, {"description", "d"}};
    Json withoutSafename = entry;
    withoutSafename.erase("safename");
    struct Case {
        Json reply;
        bool decodes;
    };
    // An empty list is valid. A capital W in the key is not accepted, and one entry without
    // safename fails the whole list instead of being skipped.
    for (const auto& c : std::vector<Case>{{{{"workspaces", Json::array()}}, true},
                                           {{{"Workspaces", Json::array({entry})}}, false},
                                           {{{"workspaces", Json::array({withoutSafename})}}, false}}) {
        // One scripted reply is used by one call, so each round queues its own.
        backend_.script(Route::Workspaces, Reply::json(200, c.reply));
        if (c.decodes) {
            EXPECT_TRUE(world_.run(api().fetchQuorviaWorkspaces()).Workspaces.empty());
        } else {
            EXPECT_THROW(world_.run(api().fetchQuorviaWorkspaces()), JsonError) << c.reply.dump();
        }
    }
    EXPECT_TRUE(logs().containsSubstring("[ApiProvider] fetchQuorviaWorkspaces keyNotFound"));
}

// Unlike the recording and upload calls, which log a refusal and throw a keychain error, these
// throw InvalidRequest and write nothing. As there, an empty token counts as none.
TEST_F(ApiCallsTest, WithoutATokenTheWorkspaceAndDeleteCallsFailSilently) {
    EXPECT_THROW(world_.run(api().fetchQuorviaWorkspaces()), APIService::InvalidRequest);
    EXPECT_THROW(world_.run(api().deleteRecording("rec-1")), APIService::InvalidRequest);
    APIService::storeToken("");
    EXPECT_THROW(world_.run(api().deleteRecording("rec-1")), APIService::InvalidRequest);
    // Holds for all three attempts above; the captured lines are printed if there are any.
    EXPECT_TRUE(logs().lines().empty()) << logs().dump();
    EXPECT_TRUE(backend_.requests().empty());
}

// ---- deletion ----

TEST_F(ApiCallsTest, DeleteRecordingSendsADeleteAndLogsTheReply) {
    signIn();
    const std::string id = backend_.addRecording("user-1");
    world_.run(api().deleteRecording(id));
    const auto request = backend_.lastRequest(Route::DeleteRecording);
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.target, "/api/v1/recordings/" + id);
    expectFrameHeaders(request, false);
    // The backend still has an entry for the recording and flags it as gone, so the lookup works
    // after the deletion.
    EXPECT_TRUE(backend_.recording(id)->gone);
    // The log line puts one space after the reply body, and the match includes it.
    EXPECT_TRUE(logs().contains("[ApiProvider] deleteRecording returned: " + request.replyBody + " "));

    // The scripted 204 is a success without a body, served although the recording is already gone.
    backend_.script(Route::DeleteRecording, Reply::empty(204));
    world_.run(api().deleteRecording(id));
    // With an empty body the space before it and the space after it meet, hence two spaces at the
    // end.
    EXPECT_TRUE(logs().contains("[ApiProvider] deleteRecording returned:  "));

    // The scripted 204 has been used up, so the backend answers this one itself, with 404.
    auto error = thrownAs<Error>([&] { world_.run(api().deleteRecording("unknown-recording")); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kHttpErrorDomain, 404));
    EXPECT_TRUE(logs().contains("[ApiProvider] deleteRecording Received non-2xx HTTP status code: 404"));
}

// ---- workspace switch ----

TEST_F(ApiCallsTest, SwitchWorkspaceSavesTheLinkedWorkspaceForTheSignedInUser) {
    signIn();
    backend_.setWorkspaces(
        {{"ws-personal", "Personal", "personal", "Mine"}, {"ws-team", "Team", "team", "Ours"}});

    // The link carries only the workspace id. The saved name "Team" is not in it and comes from
    // the list the backend was given.
    world_.run(api().switchWorkspace("quorvia://auth?user_id=user-1&token=t&workspace_id=ws-team"));
    auto saved = savedWorkspace<Workspace>(world_.defaults());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, "ws-team");
    EXPECT_EQ(saved->name, "Team");
    // The saved value sits under a key built from the user id, so the choice belongs to that user.
    EXPECT_TRUE(world_.defaults().dataValue(workspaceKey("user-1")).has_value());

    // An id missing from the list and a link with no id are both ignored without an exception, and
    // the earlier choice stays in place.
    for (const auto* link : {"quorvia://open?workspace_id=ws-gone", "quorvia://open"}) {
        world_.run(api().switchWorkspace(link));
        EXPECT_EQ(savedWorkspace<Workspace>(world_.defaults())->id, "ws-team") << link;
    }
}

} // namespace
} // namespace qv::test
