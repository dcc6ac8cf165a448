#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "core/foundation/URLSessionProtocol.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/net/CurlHttpSession.h"

namespace qv {
namespace {

// A loopback server: /status/<code> answers that status with a body; /partial sends part of a body, then
// waits until released.
class Server {
public:
    Server() {
        server_.Get(R"(/status/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
            response.status = std::stoi(request.matches[1]);
            response.set_content("{\"error\":\"nope\"}", "application/json");
        });
        server_.Get("/partial", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "text/plain", [this](size_t offset, httplib::DataSink& sink) {
                    if (offset == 0) {
                        std::lock_guard lock(mutex_);
                        sentPart_ = true;
                        changed_.notify_all();
                        return sink.write("part", 4);
                    }
                    std::unique_lock lock(mutex_);
                    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
                    sink.done();
                    return true;
                });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
    }
    ~Server() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool waitUntilPartSent() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return sentPart_; });
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool sentPart_ = false;
    bool released_ = false;
};

TEST(URLSessionAdapterTest, HttpErrorStatusesComeBackAsBodyAndResponse) {
    Server server;
    URLSessionAdapter adapter(std::make_shared<CurlHttpSession>());
    for (int status : {400, 404, 500}) {
        auto result = syncWait(adapter.data(HttpRequest(server.url("/status/" + std::to_string(status)))));
        EXPECT_EQ(result.response.statusCode, status);
        EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "{\"error\":\"nope\"}");
    }
}

TEST(URLSessionAdapterTest, CancellingTheCallerEndsWithTheCancellationErrorNotAPartialBody) {
    Server server;
    URLSessionAdapter adapter(std::make_shared<CurlHttpSession>());
    auto handle = spawn(ThreadPool::shared(), adapter.data(HttpRequest(server.url("/partial"))));
    ASSERT_TRUE(server.waitUntilPartSent());
    handle.cancel();
    try {
        auto result = handle.get();
        ADD_FAILURE() << "returned " << result.body.size() << " bytes";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "NSURLErrorDomain");
        EXPECT_EQ(error.code(), -999);
    }
}

TEST(URLSessionAdapterTest, TransportErrorsPassThroughUnchanged) {
    // A port nothing listens on: bind one, then let it go.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);
    ::close(probe);
    URLSessionAdapter adapter(std::make_shared<CurlHttpSession>());
    try {
        syncWait(adapter.data(HttpRequest("http://127.0.0.1:" + std::to_string(port) + "/")));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), "NSURLErrorDomain");
        EXPECT_EQ(error.code(), -1004);
    }
}

} // namespace
} // namespace qv
