#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/backend/CurlCall.h"
#include "local-backend/FakeBackend.h"
#include "support/backend/ScriptedStorage.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Route = FakeBackend::Route;
using namespace std::chrono_literals;

class ScriptedServerTest : public ::testing::Test {
protected:
    CurlReply workspaces(std::chrono::milliseconds timeout = 10s) {
        return curlCall({"GET",
                         backend_.apiEndpoint() + "/api/v1/workspaces",
                         {{"Authorization", "Bearer " + token_}},
                         "",
                         timeout});
    }

    FakeBackend backend_;
    std::string token_ = backend_.issueSessionToken("user-1");
};

TEST_F(ScriptedServerTest, ScriptedRepliesAreUsedOnceInOrderThenTheRouteAnswersNormally) {
    backend_.script(Route::Workspaces, Reply::json(503, {{"message", "down"}}));
    backend_.script(Route::Workspaces, Reply::empty(204).withHeader("X-Trace", "t1"));
    backend_.script(Route::Workspaces, Reply::passThrough());

    auto first = workspaces();
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(first.body, R"({"message":"down"})");
    auto second = workspaces();
    EXPECT_EQ(second.status, 204);
    EXPECT_EQ(second.header("X-Trace"), "t1");
    EXPECT_THAT(workspaces().body, HasSubstr("ws-personal")); // pass-through
    EXPECT_THAT(workspaces().body, HasSubstr("ws-personal")); // queue empty
    EXPECT_EQ(backend_.pendingScripts(FakeBackend::routeName(Route::Workspaces)), 0u);

    backend_.scriptAlways(Route::Workspaces, Reply::s3Error(500, "InternalError"));
    EXPECT_EQ(workspaces().status, 500);
    EXPECT_EQ(workspaces().status, 500);
    backend_.clearScripts(Route::Workspaces);
    EXPECT_EQ(workspaces().status, 200);

    auto log = backend_.requests(Route::Workspaces);
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(log[0].status, 503);
    EXPECT_EQ(log[2].status, 200);
    EXPECT_THAT(log[2].replyBody, HasSubstr("ws-personal"));
}

TEST_F(ScriptedServerTest, DroppedAndTruncatedRepliesFailTheTransport) {
    backend_.script(Route::Workspaces, Reply::drop());
    backend_.script(Route::Workspaces, Reply::truncated(200, R"({"workspaces":[]})", 5));

    auto dropped = workspaces();
    EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING) << curl_easy_strerror(dropped.code);
    EXPECT_EQ(dropped.status, 0);
    auto truncated = workspaces();
    EXPECT_EQ(truncated.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(truncated.code);
    EXPECT_EQ(truncated.body, R"({"wor)");
    EXPECT_EQ(workspaces().status, 200) << "the server keeps serving";

    auto log = backend_.requests(Route::Workspaces);
    EXPECT_EQ(log.at(0).status, -1);
    EXPECT_EQ(log.at(1).status, 200);
}

TEST_F(ScriptedServerTest, DelayedReplyOutlastsAClientTimeout) {
    backend_.script(Route::Workspaces, Reply::json(200, {{"workspaces", nlohmann::json::array()}}).after(3s));
    auto reply = workspaces(300ms);
    EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(workspaces().status, 200) << "other requests are not held up";
}

TEST_F(ScriptedServerTest, GateHoldsRequestsAndCountsThemInFlight) {
    auto gate = std::make_shared<HoldGate>();
    backend_.setGate(Route::Workspaces, gate);
    std::vector<std::future<CurlReply>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return workspaces(); }));

    ASSERT_TRUE(gate->waitUntilHeld(6, 10s));
    EXPECT_EQ(backend_.activeRequests(Route::Workspaces), 6u);
    EXPECT_EQ(calls[0].wait_for(100ms), std::future_status::timeout);

    gate->releaseOne();
    ASSERT_TRUE(backend_.waitForRequests(Route::Workspaces, 6));
    auto answered = [&] {
        std::size_t n = 0;
        for (const auto& request : backend_.requests(Route::Workspaces))
            n += request.status != 0;
        return n;
    };
    for (int i = 0; i < 200 && answered() < 1; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(answered(), 1u);
    EXPECT_EQ(gate->held(), 5u);

    gate->release();
    for (auto& call : calls)
        EXPECT_EQ(call.get().status, 200);
    EXPECT_EQ(gate->peakHeld(), 6u);
    EXPECT_EQ(backend_.peakActiveRequests(Route::Workspaces), 6u);
    EXPECT_EQ(backend_.activeRequests(Route::Workspaces), 0u);
    EXPECT_EQ(workspaces().status, 200) << "a released gate stays open";
}

TEST(ScriptedServerShutdownTest, DestroyingTheServerLetsHeldRequestsGo) {
    auto backend = std::make_unique<FakeBackend>();
    auto token = backend->issueSessionToken("user-1");
    auto gate = std::make_shared<HoldGate>();
    backend->script(Route::Workspaces, Reply::passThrough().heldBy(gate));
    auto url = backend->apiEndpoint() + "/api/v1/workspaces";
    auto call = std::async(std::launch::async, [&] {
        return curlCall({"GET", url, {{"Authorization", "Bearer " + token}}});
    });
    ASSERT_TRUE(gate->waitUntilHeld(1, 10s));
    backend.reset();
    EXPECT_EQ(call.wait_for(10s), std::future_status::ready);
}

TEST_F(ScriptedServerTest, LogRecordsRequestsWithTheirBodies) {
    const std::string boundary = "Boundary-0F1E";
    const std::string fileBytes("\0\x01\r\n\x02", 5);
    const std::string bytes =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nk/a.m4s\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.m4s\"\r\n"
        "Content-Type: video/mp4\r\n\r\n" +
        fileBytes + "\r\n--" + boundary + "--\r\n";

    curlCall(
        {"POST",
         backend_.apiEndpoint() + "/api/v1/recordings/create?trace=a%20b&x=1",
         {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}, {"X-Extra", "yes"}},
         R"({"project":{"uuid":"U1"}})"});
    curlCall({"PUT",
              backend_.apiEndpoint() + "/api/v1/recordings/rec000001/part",
              {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
              bytes});

    auto log = backend_.requests();
    ASSERT_EQ(log.size(), 2u);
    const auto& create = log[0];
    EXPECT_EQ(create.sequence, 1u);
    EXPECT_EQ(create.route, "create-recording");
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.path, "/api/v1/recordings/create");
    EXPECT_EQ(create.queryValue("trace"), "a b");
    EXPECT_EQ(create.header("x-extra"), "yes");
    EXPECT_EQ(create.json()["project"]["uuid"], "U1");
    EXPECT_EQ(create.status, 200);

    const auto& upload = log[1];
    EXPECT_EQ(upload.pathParams, std::vector<std::string>{"rec000001"});
    EXPECT_EQ(upload.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
    EXPECT_EQ(upload.body, bytes) << "raw multipart bytes are kept";
    EXPECT_THAT(upload.formNames(), ElementsAre("key", "file"));
    EXPECT_EQ(upload.formField("key")->content, "k/a.m4s");
    EXPECT_EQ(upload.formField("file")->filename, "a.m4s");
    EXPECT_EQ(upload.formField("file")->contentType, "video/mp4");
    EXPECT_EQ(upload.formField("file")->content, fileBytes);
    EXPECT_EQ(upload.status, 401);
}

TEST(ScriptedStorageTest, StoresUploadsAndScriptsXmlErrors) {
    ScriptedStorage storage;
    const std::string boundary = "B0";
    auto part = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
               "\r\n";
    };
    const std::string body = part("key", "rec/${filename}") + part("Content-Type", "video/mp4") +
                             part("x-amz-meta-part-name", "s-1.m4s") + "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s-1.m4s\"\r\n"
                             "Content-Type: video/mp4\r\n\r\nDATA\r\n--" +
                             boundary + "--\r\n";
    const CurlRequest post{"POST",
                           storage.endpoint() + "/bucket",
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                           body};

    EXPECT_EQ(curlCall(post).status, 204);
    auto stored = storage.object("bucket", "rec/s-1.m4s");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, "DATA");
    EXPECT_EQ(stored->contentType, "video/mp4");
    EXPECT_EQ(stored->metadata, (std::map<std::string, std::string>{{"x-amz-meta-part-name", "s-1.m4s"}}));

    storage.script(ScriptedStorage::Route::PostObject, Reply::s3Error(200, "ExpiredToken", "expired"));
    storage.script(ScriptedStorage::Route::PostObject, Reply::s3Error(403, "AccessDenied"));
    auto ok = curlCall(post);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.header("Content-Type"), "application/xml");
    EXPECT_THAT(ok.body, HasSubstr("<Error><Code>ExpiredToken</Code><Message>expired</Message>"));
    auto denied = curlCall(post);
    EXPECT_EQ(denied.status, 403);
    EXPECT_THAT(denied.body, HasSubstr("<Code>AccessDenied</Code>"));

    auto put = curlCall({"PUT",
                         storage.endpoint() + "/bucket/rec/a%20b.json?x-amz-meta-part-name=a.json",
                         {{"Content-Type", "application/octet-stream"}},
                         "{}"});
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(storage.object("bucket", "rec/a b.json")->metadata.at("x-amz-meta-part-name"), "a.json");
    EXPECT_THAT(storage.keys("bucket"), ElementsAre("rec/a b.json", "rec/s-1.m4s"));

    auto missingKey = curlCall({"POST",
                                storage.endpoint() + "/bucket",
                                {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                part("a", "b") + "--" + boundary + "--\r\n"});
    EXPECT_EQ(missingKey.status, 400);
    EXPECT_THAT(missingKey.body, HasSubstr("<Code>InvalidArgument</Code>"));
}

} // namespace
} // namespace qv::test
