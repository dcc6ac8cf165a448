#include "local-backend/LocalBackend.h"

#include <arpa/inet.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/backend/CurlCall.h"

namespace qv::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The local backend over real loopback HTTP, as scripts/run starts it: API, website and storage on one data
// folder.
class LocalBackendTest : public ::testing::Test {
protected:
    std::unique_ptr<LocalBackend>
    start(std::chrono::milliseconds scanInterval = std::chrono::milliseconds(250)) {
        LocalBackend::Options options;
        options.dataFolder = data_ / "data";
        options.scanInterval = scanInterval;
        options.report = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        };
        return std::make_unique<LocalBackend>(options);
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    static CurlReply get(const std::string& url) { return curlCall({"GET", url}); }

    static CurlReply api(LocalBackend& backend, const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body = "") {
        return curlCall({method,
                         backend.api().apiEndpoint() + path,
                         {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                         body});
    }

    // The sign-in link of the authorize page, decoded from its HTML.
    static std::string appLink(const std::string& html) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(html, m, std::regex(R"re(id="open-app" href="([^"]*)")re"))) << html;
        return std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    }

    // A recording created, two parts uploaded through presigned URLs, and its completion call made.
    static std::string record(LocalBackend& backend, const std::string& token) {
        auto created =
            api(backend, "POST", "/api/v1/recordings/create", token, R"({"project":{"uuid":"U1"}})");
        EXPECT_EQ(created.status, 200) << created.body;
        const auto json = nlohmann::json::parse(created.body);
        const std::string id = json["recording"]["id"];
        for (const char* part : {"init.mp4", "segment1.m4s"})
            upload(backend, token, id, part, std::string(part) + "!");
        EXPECT_EQ(api(backend, "POST", "/api/v1/recordings/" + id + "/completed", token).status, 200);
        return json["recording"]["share_id"];
    }

    // One object stored under a recording through a presigned URL, as the app's uploads store it.
    static void upload(LocalBackend& backend, const std::string& token, const std::string& id,
                       const std::string& part, const std::string& body) {
        auto url = api(backend, "PUT", "/api/v1/recordings/" + id + "/part", token,
                       nlohmann::json{{"part", part}, {"uuid", "U1"}}.dump());
        ASSERT_EQ(url.status, 200) << url.body;
        auto put = curlCall({"PUT", nlohmann::json::parse(url.body)["put_url"], {}, body});
        ASSERT_EQ(put.status, 200) << put.body;
    }

    TempDir data_{"qv-local-backend"};
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(LocalBackendTest, SignInPageLinksBackToTheAppEchoingItsStateWithATokenThatSignsIn) {
    auto backend = start();
    const std::string website = backend->website().endpoint();

    auto page = get(website + "/auth/authorize?client=mac&version=1.0&state=s%26t%3D%22x");
    // The page sends the browser on to the app, and shows the same link for a browser that stops there.
    ASSERT_EQ(page.status, 302);
    EXPECT_THAT(page.header("Content-Type"), HasSubstr("text/html"));
    const std::string link = appLink(page.body);
    EXPECT_EQ(page.header("Location"), link);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(link, m, std::regex(R"(quorvia://auth\?user_id=dev-user&token=([^&]+)&state=(.*))")))
        << link;
    EXPECT_EQ(m[2].str(), "s%26t%3D%22x"); // the same state, still one query value

    const std::string exchange =
        R"({"user_id":"dev-user","client_id":"UUID: 1","client_description":"Model: x Name: y"})";
    auto session = api(*backend, "POST", "/api/v1/auth/token/exchange", m[1].str(), exchange);
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_THAT(lines(), ::testing::ElementsAre("signed in: dev-user"));
    EXPECT_EQ(FakeBackend::tokenClaims(nlohmann::json::parse(session.body)["token"])["userId"], "dev-user");
    // Single use, as the website's tokens are.
    EXPECT_EQ(api(*backend, "POST", "/api/v1/auth/token/exchange", m[1].str(), exchange).status, 401);

    // Without a state the link carries none; every page load has a fresh token.
    const std::string plain = appLink(get(website + "/auth/authorize").body);
    EXPECT_THAT(plain, Not(HasSubstr("state=")));
    EXPECT_THAT(plain, Not(HasSubstr(m[1].str())));
}

// A page of another site whose name resolves to 127.0.0.1 (DNS rebinding) sends its own name as the Host:
// neither the website nor the API answers it, so it cannot get a sign-in token or use one.
TEST_F(LocalBackendTest, OnlyTheLoopbackNamesItServesAreAnswered) {
    auto backend = start(std::chrono::milliseconds(0));
    const std::string website = backend->website().endpoint();
    const std::string api = backend->api().apiEndpoint();
    const std::string token = backend->api().issueSignInToken("dev-user");
    const std::string exchange =
        R"({"user_id":"dev-user","client_id":"UUID: 1","client_description":"Model: x Name: y"})";
    struct Case {
        const char* host; // for the website; the API's port takes the place of "<port>"
        bool answered;
    };
    const Case cases[] = {
        {"", true}, // curl's own: 127.0.0.1:<port>
        {"localhost:<port>", true},
        {"LOCALHOST:<port>", true},
        {"rebound.example:<port>", false},
        {"127.0.0.1.rebound.example:<port>", false},
        {"localhost.rebound.example:<port>", false},
        {"127.0.0.1", false},
        {"127.0.0.1:1", false},
        {"0.0.0.0:<port>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto headers = [&](const std::string& url) {
            std::vector<std::pair<std::string, std::string>> list{{"Content-Type", "application/json"},
                                                                  {"Authorization", "Bearer " + token}};
            std::string host = c.host;
            if (!host.empty()) {
                if (auto at = host.find("<port>"); at != std::string::npos)
                    host.replace(at, 6, url.substr(url.rfind(':') + 1));
                list.emplace_back("Host", host);
            }
            return list;
        };
        auto page = curlCall({"GET", website + "/auth/authorize?state=s", headers(website)});
        // The token exchange: answered, it signs in once (the token is single-use); refused, it reaches no
        // route.
        auto call = curlCall({"POST", api + "/api/v1/auth/token/exchange", headers(api), exchange});
        if (c.answered) {
            EXPECT_EQ(page.status, 302);
            EXPECT_THAT(page.header("Location"), HasSubstr("quorvia://auth?user_id=dev-user&token="));
            EXPECT_NE(call.status, 403) << call.body;
        } else {
            EXPECT_EQ(page.status, 403) << page.body;
            EXPECT_THAT(page.body, Not(HasSubstr("token=")));
            EXPECT_EQ(page.header("Location"), "");
            EXPECT_EQ(call.status, 403) << call.body;
            EXPECT_THAT(call.body, Not(HasSubstr("token")));
        }
    }
    EXPECT_THAT(lines(), ::testing::ElementsAre("signed in: dev-user")) << "the first answered exchange only";
}

// The status a server on 127.0.0.1:`port` answers to `request`, sent as it is (0: no answer): a client
// library would refuse to send a name with a NUL or would merge the Host headers.
int rawStatus(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[512];
        while (reply.find("\r\n") == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            reply.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    std::smatch m;
    return std::regex_search(reply, m, std::regex("^HTTP/1\\.[01] (\\d{3})")) ? std::stoi(m[1].str()) : 0;
}

// A request must name one host, whole: with two Host headers, or one cut short by a NUL, the name checked
// and the name a handler reads could differ, so neither the website nor the API serves it.
TEST_F(LocalBackendTest, ARequestWithTwoHostsOrAHostHoldingANulIsBad) {
    auto backend = start(std::chrono::milliseconds(0));
    for (const std::string& endpoint : {backend->website().endpoint(), backend->api().apiEndpoint()}) {
        const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
        const std::string served = "127.0.0.1:" + port;
        struct Case {
            std::string name;
            std::string hostLines;
            int status; // 0: past the host checks, to the routes (which know no such page)
        };
        const Case cases[] = {
            {"one served name", "Host: " + served + "\r\n", 0},
            {"the served name twice", "Host: " + served + "\r\nHost: " + served + "\r\n", 400},
            {"the served name, then another",
             "Host: " + served + "\r\nHost: rebound.example:" + port + "\r\n", 400},
            {"another name, then the served one",
             "Host: rebound.example:" + port + "\r\nHost: " + served + "\r\n", 400},
            {"the served name and a NUL", "Host: " + served + std::string(1, '\0') + ".rebound.example\r\n",
             400},
            {"no name", "", 403},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(endpoint + ": " + c.name);
            const int status = rawStatus(std::stoi(port), "GET /no-such-page HTTP/1.1\r\n" + c.hostLines +
                                                              "Connection: close\r\n\r\n");
            if (c.status == 0) {
                EXPECT_GE(status, 200);
                EXPECT_NE(status, 400);
                EXPECT_NE(status, 403);
            } else {
                EXPECT_EQ(status, c.status);
            }
        }
    }
}

TEST_F(LocalBackendTest, ACompletedRecordingIsReportedOnceAndItsPagesAndObjectsOutliveARestart) {
    std::string shareId, recordingId;
    {
        auto backend = start();
        const std::string token = backend->api().issueSessionToken("dev-user");
        shareId = record(*backend, token);
        recordingId = backend->api().recordings().front().id;

        const std::string website = backend->website().endpoint();
        const std::string bucket = backend->storage().bucket();
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0], "recording " + recordingId + " completed: " + website + "/share/" + shareId +
                                  " s3://" + bucket + "/recordings/" + recordingId + "/ (2 objects)");

        EXPECT_EQ(get(website + "/new-upload/" + shareId + "?status=up&duration_ms=1200").status, 200);
        auto workspace = get(website + "/workspace/personal");
        EXPECT_EQ(workspace.status, 200);
        EXPECT_THAT(workspace.body, HasSubstr("/share/" + shareId));
        EXPECT_THAT(get(website + "/workspaces").body, HasSubstr("href=\"/workspace/personal\""));
        EXPECT_EQ(get(website + "/workspace/nobody").status, 404);
        EXPECT_EQ(get(website + "/share/shr000000").status, 404);
    }

    // A later run on the same data folder knows the recording only from what the folder kept.
    auto backend = start();
    const std::string website = backend->website().endpoint();
    auto share = get(website + "/share/" + shareId);
    ASSERT_EQ(share.status, 200) << share.body;
    EXPECT_THAT(share.body, HasSubstr("<span id=\"count\">2</span>"));
    EXPECT_THAT(share.body, HasSubstr("<code id=\"prefix\">recordings/" + recordingId + "/</code>"));
    auto object = get(website + "/share/" + shareId + "/segment1.m4s");
    EXPECT_EQ(object.status, 200);
    EXPECT_EQ(object.body, "segment1.m4s!");
    EXPECT_EQ(get(website + "/share/" + shareId + "/missing.m4s").status, 404);
    EXPECT_TRUE(lines().size() == 1u) << "a restart reports nothing";
}

// Every run of the app starts the local backend afresh: a person signed in before is still signed in, and a
// token it never signed is refused.
TEST_F(LocalBackendTest, ASessionOfAnEarlierRunStillSignsIn) {
    std::string token;
    {
        auto backend = start();
        token = backend->api().issueSessionToken("dev-user", "dev-user@example.com");
    }
    auto backend = start();
    EXPECT_EQ(api(*backend, "GET", "/api/v1/workspaces", token).status, 200);
    std::string forged = token;
    forged.back() = forged.back() == 'A' ? 'B' : 'A';
    EXPECT_EQ(api(*backend, "GET", "/api/v1/workspaces", forged).status, 401);
    EXPECT_EQ(api(*backend, "GET", "/api/v1/workspaces", "not-a-token").status, 401);
}

// The app never calls the completion route: storage alone shows when a take is whole.
TEST_F(LocalBackendTest, StorageCompletesARecordingOnceEveryTracksFinalMarkerCountsItsParts) {
    auto backend = start(std::chrono::milliseconds(0));
    const std::string token = backend->api().issueSessionToken("dev-user");
    auto created = api(*backend, "POST", "/api/v1/recordings/create", token, R"({"project":{"uuid":"U1"}})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = nlohmann::json::parse(created.body)["recording"]["id"];
    auto put = [&](const std::string& part, const std::string& body = "data") {
        upload(*backend, token, id, part, body);
        backend->scanStorage();
    };

    put("screen-1.mp4");
    put("screen-2.m4s");
    put("audio-1.m4a");
    // Names that only resemble a part or a marker count for nothing.
    put("screen-3.m4s.partial");
    put("xfinal-audio.json", R"({"expectedParts":1})");
    put("final-screen.json", R"({"expectedParts":2})");
    EXPECT_TRUE(lines().empty()) << "the audio track has no marker yet";
    put("final-audio.json", R"({"expectedParts":2})");
    EXPECT_TRUE(lines().empty()) << "one audio part is still missing";
    put("audio-2.m4s");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_THAT(lines()[0], HasSubstr("recording " + id + " completed: "));
    EXPECT_THAT(lines()[0], HasSubstr("(8 objects)"));

    backend->scanStorage();
    EXPECT_EQ(api(*backend, "POST", "/api/v1/recordings/" + id + "/completed", token).status, 200);
    EXPECT_EQ(lines().size(), 1u) << "a recording is reported once";
}

TEST_F(LocalBackendTest, NamesFromThePathNeverLeaveTheirFolder) {
    auto backend = start();
    const std::string token = backend->api().issueSessionToken("dev-user");
    const std::string shareId = record(*backend, token);
    const std::string website = backend->website().endpoint();

    // A record planted one folder up from the records, and an object one level up from the recording's
    // prefix: a ".." taken as a name would reach either.
    {
        std::ofstream planted(data_ / "data" / "recording.json");
        planted << nlohmann::json{{"id", "recX"},
                                  {"share_id", ".."},
                                  {"workspace_id", "ws"},
                                  {"user_id", "dev-user"},
                                  {"key_prefix", "secret/"},
                                  {"objects", nlohmann::json::array()}}
                       .dump();
    }
    ASSERT_EQ(
        curlCall({"PUT",
                  backend->storage().endpoint() + "/" + backend->storage().bucket() + "/recordings/secret",
                  {},
                  "secret"})
            .status,
        200);

    for (const std::string& path :
         std::vector<std::string>{"/share/%2e%2e", "/share/..%2Fdata", "/new-upload/%2e%2e",
                                  "/share/%2e%2e/recording.json", "/share/" + shareId + "/%2e%2e%2Fsecret",
                                  "/share/" + shareId + "/%2e%2e", "/workspace/%2e%2e", "/share/.hidden"}) {
        auto reply = get(website + path);
        EXPECT_EQ(reply.status, 404) << path << "\n" << reply.body;
        EXPECT_THAT(reply.body, Not(HasSubstr("secret"))) << path;
    }
    EXPECT_EQ(get(website + "/share/" + shareId).status, 200) << "the real share still answers";
}

} // namespace
} // namespace qv::test
