#include "local-backend/S3Harness.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/backend/CurlCall.h"
#include "local-backend/FakeBackend.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A POST-policy upload laid out as the app sends it: the policy's fields in ascending name order ("key" with
// "${filename}" filled in), then "Content-Type", the four "x-amz-meta-" fields, the file, the closing line.
std::string appMultipartBody(const std::string& boundary, const nlohmann::json& fields,
                             const std::string& fileName, const std::string& contentType,
                             const std::map<std::string, std::string>& metadata,
                             const std::string& fileBytes) {
    auto part = [&](const std::string& name, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
               "\r\n";
    };
    std::map<std::string, std::string> sorted = fields.get<std::map<std::string, std::string>>();
    std::string body;
    for (auto [name, value] : sorted) {
        if (name == "key")
            value.replace(value.find("${filename}"), 11, fileName);
        body += part(name, value);
    }
    body += part("Content-Type", contentType);
    for (const char* suffix : {"part-name", "fragment-start", "fragment-duration", "uploaded-at"}) {
        auto it = metadata.find(suffix);
        body += part(std::string("x-amz-meta-") + suffix, it == metadata.end() ? "" : it->second);
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
            "\"\r\nContent-Type: " + contentType + "\r\n\r\n" + fileBytes + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

class S3HarnessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s3_ = new S3Harness(); }
    static void TearDownTestSuite() {
        delete s3_;
        s3_ = nullptr;
    }

    S3HarnessTest() : backend_(s3_->endpoint()) {
        token_ = backend_.issueSessionToken("user-1");
        recordingId_ = backend_.addRecording("user-1");
    }

    nlohmann::json backendCall(const std::string& method, const std::string& path, const std::string& body) {
        auto reply = curlCall({method,
                               backend_.apiEndpoint() + path,
                               {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
                               body});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return nlohmann::json::parse(reply.body);
    }

    static S3Harness* s3_;
    FakeBackend backend_;
    std::string token_;
    std::string recordingId_;
};

S3Harness* S3HarnessTest::s3_ = nullptr;

TEST_F(S3HarnessTest, PresignedPutFromTheBackendStoresTheObjectWithMetadata) {
    auto part = backendCall(
        "PUT", "/api/v1/recordings/" + recordingId_ + "/part",
        R"({"part":"camera-3.m4s","uuid":"U1","meta":{"fragment-start":"4.0","fragment-duration":"2.0"}})");
    const std::string bytes = "fragment bytes \x01\x02";
    auto put = curlCall({"PUT", part["put_url"], {{"Content-Type", "application/octet-stream"}}, bytes});
    ASSERT_EQ(put.status, 200) << put.body;

    const std::string key = "recordings/" + recordingId_ + "/camera-3.m4s";
    auto object = s3_->getObject(s3_->bucket(), key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->body, bytes);
    EXPECT_EQ(object->contentType, "application/octet-stream");
    EXPECT_EQ(object->metadata.at("x-amz-meta-part-name"), "camera-3.m4s");
    EXPECT_EQ(object->metadata.at("x-amz-meta-fragment-start"), "4.0");
    EXPECT_EQ(object->metadata.at("x-amz-meta-fragment-duration"), "2.0");
    EXPECT_EQ(s3_->headObject(s3_->bucket(), key)->size, bytes.size());
}

TEST_F(S3HarnessTest, PostPolicyUploadInTheAppsLayoutStoresTheObjectWithMetadata) {
    auto policy =
        backendCall("POST", "/api/v1/recordings/" + recordingId_ + "/upload-policy", R"({"uuid":"U1"})");
    const std::string boundary = "Boundary-6A0C3E9E-2B5D-4C1A-9F44-0E7D2B1C8A55";
    const std::string bytes(70000, 'v');
    const std::map<std::string, std::string> metadata = {
        {"part-name", "screen-1.m4s"}, {"fragment-start", "0.0"}, {"uploaded-at", "2024-05-01T10:20:30Z"}};
    auto reply = curlCall({"POST",
                           policy["policy"]["url"],
                           {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                           appMultipartBody(boundary, policy["policy"]["fields"], "screen-1.m4s", "video/mp4",
                                            metadata, bytes)});
    ASSERT_EQ(reply.status, 204) << reply.body;

    const std::string key = policy["prefix"].get<std::string>() + "screen-1.m4s";
    EXPECT_THAT(s3_->listObjects(s3_->bucket(), policy["prefix"]), ElementsAre(key));
    auto object = s3_->getObject(s3_->bucket(), key);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->body, bytes);
    EXPECT_EQ(object->contentType, "video/mp4");
    EXPECT_EQ(object->metadata, (std::map<std::string, std::string>{
                                    {"x-amz-meta-part-name", "screen-1.m4s"},
                                    {"x-amz-meta-fragment-start", "0.0"},
                                    {"x-amz-meta-uploaded-at", "2024-05-01T10:20:30Z"},
                                }))
        << "neither policy fields nor the empty fragment-duration are kept";
    EXPECT_FALSE(s3_->getObject(s3_->bucket(), key + ".missing"));
}

TEST_F(S3HarnessTest, PresignedUrlsNeedAKnownAccessKeyAndTimeLeft) {
    struct Case {
        const char* name;
        S3Credentials credentials;
        std::chrono::hours signedAgo;
        const char* code;
    } cases[] = {
        {"expired", {"S3RVER", "S3RVER"}, 2h, "AccessDenied"},
        {"unknown access key", {"AKIDUNKNOWN", "secret"}, 0h, "InvalidAccessKeyId"},
    };
    for (const auto& c : cases) {
        FakeBackend::Options options;
        options.storageEndpoint = s3_->endpoint();
        options.credentials = c.credentials;
        options.now = [ago = c.signedAgo] {
            return std::chrono::system_clock::now() - ago;
        };
        FakeBackend issuer(options);
        auto token = issuer.issueSessionToken("user-1");
        auto id = issuer.addRecording("user-1");
        auto part = curlCall({"PUT",
                              issuer.apiEndpoint() + "/api/v1/recordings/" + id + "/part",
                              {{"Authorization", "Bearer " + token}},
                              R"({"part":"a.m4s","uuid":"U"})"});
        auto put = curlCall({"PUT", nlohmann::json::parse(part.body)["put_url"], {}, "x"});
        EXPECT_EQ(put.status, 403) << c.name;
        EXPECT_THAT(put.body, HasSubstr(std::string("<Code>") + c.code + "</Code>")) << c.name;
    }
}

TEST(S3HarnessLifecycleTest, StopsAndRestartsOnTheSamePortWithItsObjects) {
    S3Harness::Options options;
    options.buckets = {"first", "second"};
    S3Harness s3(options);
    const int port = s3.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(s3.endpoint(), "http://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(curlCall({"PUT", s3.endpoint() + "/second/a/b.txt", {}, "kept"}).status, 200);

    s3.stop();
    EXPECT_FALSE(s3.running());
    EXPECT_EQ(curlCall({"GET", s3.endpoint() + "/second/a/b.txt"}).code, CURLE_COULDNT_CONNECT);

    s3.start();
    EXPECT_TRUE(s3.running());
    EXPECT_EQ(s3.port(), port);
    EXPECT_THAT(s3.listObjects("second"), ElementsAre("a/b.txt"));
    EXPECT_EQ(s3.getObject("second", "a/b.txt")->body, "kept");
    EXPECT_TRUE(s3.listObjects("first").empty());

    const auto data = s3.dataDirectory();
    {
        S3Harness other;
        EXPECT_NE(other.port(), port);
    }
    EXPECT_TRUE(std::filesystem::exists(data));
}

} // namespace
} // namespace qv::test
