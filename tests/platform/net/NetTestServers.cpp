#include "platform/net/NetTestServers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qv::test {

namespace {

// Upper bound for both waits in Gate, so a test that goes wrong ends after ten seconds instead of
// hanging.
constexpr auto kGateLimit = std::chrono::seconds(10);

// A listening TCP socket on 127.0.0.1 with a free port.
int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Zero-initialised, so sin_port is 0 and the kernel picks a free port in bind().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // Only after bind() is the chosen port known; getsockname() reads it back in network byte
    // order.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Accepts one connection, waking every 50 ms to look at stopping; -1 when stopping.
int acceptUntilStopped(int listener, const std::atomic<bool>& stopping) {
    while (!stopping.load()) {
        pollfd pfd{listener, POLLIN, 0};
        // A timeout, a poll error or a failed accept4() all lead back to the check of stopping, so
        // an idle server thread notices a stop within about 50 ms.
        if (::poll(&pfd, 1, 50) > 0) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                return client;
            }
        }
    }
    return -1;
}

} // namespace

// ---- Gate ----

void Gate::arrive() {
    std::lock_guard lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
}

// Returns false if fewer than n arrivals were counted within the limit. Arrivals made before the
// call count too, because the predicate looks at the running total.
bool Gate::waitForArrivals(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGateLimit, [&] { return arrivals_ >= n; });
}

// Returns once the gate is open or the limit has passed, without telling which; a held handler
// therefore goes on to answer after ten seconds at the latest.
void Gate::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kGateLimit, [&] { return open_; });
}

// The gate stays open from here on, so later calls of wait() return at once.
void Gate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
}

int Gate::arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

// ---- LocalServer ----

LocalServer::LocalServer() {
    server_.new_task_queue = [] {
        // A request parked in /hold keeps its worker until the gate opens, so the pool needs room
        // for other requests beside it.
        return new httplib::ThreadPool(32);
    };
    server_.Get("/hello", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.set_header("X-Reply", "1");
        response.set_content("hello", "text/plain");
    });
    auto echo = [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.set_header("X-Method", request.method);
        // Sends the request headers back under a prefix: "Accept: text/csv" returns as
        // "X-Echo-Accept: text/csv", apart from the headers of the reply itself.
        for (const auto& [name, value] : request.headers) {
            response.set_header("X-Echo-" + name, value);
        }
        response.set_content(request.body, "application/octet-stream");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Patch("/echo", echo);
    server_.Delete("/echo", echo);
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.status = std::stoi(request.matches[1]);
        if (response.status != 204) { // a 204 carries no body
            response.set_content("status body", "text/plain");
        }
    });
    server_.Get("/hold", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        // Arrival is announced before waiting, so a test that sees waitForArrivals() succeed knows
        // the request is in the handler and has not been answered.
        gate_.arrive();
        gate_.wait();
        response.set_content("late", "text/plain");
    });
    server_.Get("/trickle", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        int count = request.has_param("count") ? std::stoi(request.get_param_value("count")) : 50;
        response.set_chunked_content_provider("text/plain", [count](size_t offset, httplib::DataSink& sink) {
            // offset is the number of bytes sent so far and each call adds one. With count=3,
            // offsets 0, 1 and 2 each send an "x" after 100 ms, and offset 3 ends the body; the
            // default of 50 takes about five seconds.
            if (static_cast<int>(offset) >= count) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write("x", 1);
        });
    });
    auto upload = [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        {
            std::lock_guard lock(mutex_);
            // Content-Length is kept as the header text, so it is empty when the client sent none,
            // as with a chunked body.
            upload_ = Upload{request.method, request.body, request.get_header_value("Content-Length")};
        }
        response.status = 201;
        response.set_content(std::to_string(request.body.size()), "text/plain");
    };
    server_.Put("/upload", upload);
    server_.Post("/upload", upload);
    server_.Get("/port", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        // This is the client's source port: two requests that get the same number back came over
        // the same connection, which makes connection reuse visible.
        response.set_content(std::to_string(request.remote_port), "text/plain");
    });
    server_.Get("/concurrent", [this](const httplib::Request& request, httplib::Response& response) {
        int now = ++concurrent_;
        int seen = maxConcurrent_.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends when
        // this thread has stored its value or another has stored one at least as high: with now 3
        // and seen 2 it stores 3, with seen 4 it leaves 4.
        while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
        }
        // Keeps the handler busy long enough for parallel requests to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --concurrent_;
        response.set_content(request.get_param_value("i"), "text/plain");
    });
    server_.Get("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        // For example, ?code=307&to=/hello answers 307 with "Location: /hello"; without code the
        // status is 302.
        response.status = request.has_param("code") ? std::stoi(request.get_param_value("code")) : 302;
        response.set_header("Location", request.get_param_value("to"));
    });
    server_.Post("/redirect", [this](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.status = request.has_param("code") ? std::stoi(request.get_param_value("code")) : 302;
        response.set_header("Location", request.get_param_value("to"));
    });

    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("cannot bind the test server");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the accept loop to start, so that a server destroyed right away is not stopped
    // before it runs.
    while (!server_.is_running()) {
        std::this_thread::yield();
    }
}

LocalServer::~LocalServer() {
    // Opened first, because a handler still waiting in /hold would otherwise delay the join until
    // the gate's limit passes.
    gate_.open();
    server_.stop();
    thread_.join();
}

std::string LocalServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

// Counts by path without the query, so /redirect?to=/a and /redirect?to=/b share one entry. The
// authorization is overwritten each time, and a request without the header resets it to an empty
// string.
void LocalServer::record(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    ++hits_[request.path];
    authorization_[request.path] = request.get_header_value("Authorization");
}

// Gives 0 for a path that was not requested, and also for /concurrent, whose handler does not call
// record().
int LocalServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
}

std::string LocalServer::lastAuthorization(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = authorization_.find(path);
    return it == authorization_.end() ? std::string() : it->second;
}

LocalServer::Upload LocalServer::lastUpload() const {
    std::lock_guard lock(mutex_);
    return upload_;
}

// ---- RawServer ----

RawServer::RawServer() {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] {
        while (true) {
            int client = acceptUntilStopped(listener_, stopping_);
            if (client < 0) {
                return;
            }
            serve(client);
        }
    });
}

RawServer::~RawServer() {
    stopping_ = true;
    // The join comes before the close, so the thread does not poll a descriptor that is already
    // closed.
    thread_.join();
    ::close(listener_);
}

std::string RawServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::serve(int client) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        head.append(buffer, static_cast<size_t>(got));
    }
    // The spaces on both sides match the whole target in "GET /partial HTTP/1.1". The reply
    // announces 100 bytes but carries 10, so the client loses the connection mid-body; on other
    // paths it is closed without a single byte of reply.
    if (head.find(" /partial ") != std::string::npos) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
        [[maybe_unused]] auto sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(client);
}

// Binds a port and lets it go again, so a connection to it is refused as long as no other socket
// takes it.
int unusedPort() {
    int port = 0;
    int fd = listenOnLoopback(port);
    ::close(fd);
    return port;
}

// ---- TLS ----

TestCertificate makeTestCertificate(const std::filesystem::path& folder, const std::string& subjectAltNames) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    // X.509 versions count from zero, so 2 means version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until a day from now, which leaves some room for clock differences.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Quorvia test"), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed; a client can
    // trust it directly as its own CA, hence CA:TRUE and keyCertSign below.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")},
          std::pair{NID_subject_alt_name, subjectAltNames},
          std::pair{NID_key_usage, std::string("critical,keyCertSign,digitalSignature")}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        X509_add_ext(certificate, extension, -1);
        // X509_add_ext() stored a copy, so this one still has to be freed here.
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    X509_sign(certificate, key, EVP_sha256());

    TestCertificate files{folder / "certificate.pem", folder / "key.pem"};
    FILE* out = std::fopen(files.certificatePem.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(files.keyPem.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return files;
}

// The reply is built once and sent for every request, whatever its path: a redirect when
// redirectTo is given, otherwise a 200 whose six-byte body is "tls ok".
TlsServer::TlsServer(const TestCertificate& certificate, std::string redirectTo)
    : reply_(redirectTo.empty() ? "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntls ok"
                                : "HTTP/1.1 302 Found\r\nLocation: " + redirectTo +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(context, certificate.certificatePem.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, certificate.keyPem.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        throw std::runtime_error("cannot load the test certificate");
    }
    context_ = context;
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsServer::run() {
    // A client that refuses the certificate hangs up mid-handshake; the alert OpenSSL then writes must fail with
    // EPIPE on this thread, not kill the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
        int client = acceptUntilStopped(listener_, stopping_);
        if (client < 0) {
            return;
        }
        // Connections are served one at a time, so a silent client must not block the thread for
        // good; a read that gets nothing for five seconds fails.
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                head.append(buffer, static_cast<size_t>(got));
            }
            SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
            SSL_shutdown(ssl);
        }
        // OpenSSL keeps its errors per thread, so those of a refused handshake would otherwise
        // still be queued during the next connection.
        ERR_clear_error();
        // SSL_set_fd() leaves the socket to the caller, so freeing the SSL object does not close
        // it and the descriptor needs its own close.
        SSL_free(ssl);
        ::close(client);
    }
}

} // namespace qv::test
