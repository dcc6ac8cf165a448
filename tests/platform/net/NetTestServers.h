#pragma once

// Loopback servers for the network tests: an HTTP server with the routes the session tests need, a raw TCP
// server that misbehaves on purpose, and a small TLS server with a certificate made for the test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace qv::test {

// Holds requests until the test opens it (or 10 s pass), and counts arrivals.
class Gate {
public:
    void arrive();
    // Waits until n requests arrived; false after 10 s.
    bool waitForArrivals(int n);
    // Blocks the calling handler until open() or 10 s.
    void wait();
    void open();
    int arrivals() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_ = false;
};

// An HTTP server on 127.0.0.1 with these routes:
//   GET  /hello              200 "hello", header "X-Reply: 1"
//   any  /echo               200, body = request body, "X-Method" = method, "X-Echo-<name>" per request
//   header GET  /status/<code>      that status, body "status body" GET  /hold               waits at the
//   gate, then 200 "late" GET  /trickle?count=N    N bytes "x", one every 100 ms (chunked) PUT/POST /upload
//   201, body = received length; the request is kept in lastUpload() GET  /port               200, body = the
//   client's source port (tells connections apart) GET  /concurrent?i=N     200 "N" after 20 ms;
//   maxConcurrent() counts requests handled at once GET  /redirect?to=U&code=C  status C (302 by default)
//   with Location U
class LocalServer {
public:
    struct Upload {
        std::string method;
        std::string body;
        std::string contentLength;
    };

    LocalServer();
    ~LocalServer();

    std::string url(const std::string& pathAndQuery) const;
    int port() const { return port_; }
    Gate& gate() { return gate_; }
    int hits(const std::string& path) const;
    std::string lastAuthorization(const std::string& path) const;
    Upload lastUpload() const;
    int maxConcurrent() const { return maxConcurrent_.load(); }

private:
    void record(const httplib::Request& request);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    Gate gate_;
    mutable std::mutex mutex_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> authorization_;
    Upload upload_;
    std::atomic<int> concurrent_{0};
    std::atomic<int> maxConcurrent_{0};
};

// A TCP server on 127.0.0.1 that reads one request head per connection and then, by the request path:
//   /close    closes the connection without a reply
//   /partial  announces 100 bytes, sends 10, closes
class RawServer {
public:
    RawServer();
    ~RawServer();
    std::string url(const std::string& path) const;

private:
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
int unusedPort();

// A self-signed certificate authority certificate (PEM) and its key, valid for the given subject alternative
// names
// ("IP:127.0.0.1", "DNS:quorvia.test").
struct TestCertificate {
    std::filesystem::path certificatePem;
    std::filesystem::path keyPem;
};
TestCertificate makeTestCertificate(const std::filesystem::path& folder, const std::string& subjectAltNames);

// An HTTPS server on 127.0.0.1 presenting the certificate; answers every request with 200 "tls ok", or with a
// 302 to `redirectTo` when one is given.
class TlsServer {
public:
    explicit TlsServer(const TestCertificate& certificate, std::string redirectTo = {});
    ~TlsServer();
    std::string url(const std::string& path) const;

private:
    void run();

    std::string reply_;
    void* context_ = nullptr; // SSL_CTX
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace qv::test
