#pragma once

// A loopback HTTP server whose replies tests script per route, with a log of every request it received.
// FakeBackend and ScriptedStorage are built on it; tests use them through their own headers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

namespace qv::test {

// Orders header names without regard to letter case, as HTTP does.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    using is_transparent = void;
};

using HeaderMap = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using QueryMap = std::multimap<std::string, std::string>;

// One part of a multipart/form-data body, in the order it was sent.
struct FormField {
    std::string name;
    std::optional<std::string> filename; // present for a file part
    std::string contentType;             // the part's own Content-Type header, empty when absent
    std::string content;
};

// A request as the server received it. `status` and `replyBody` tell what the server answered: 0 while the
// request is still being handled, -1 when the connection was dropped without a reply.
struct RecordedRequest {
    std::size_t sequence = 0; // arrival order across all routes of one server, from 1
    std::string route;        // the route name the request matched ("unmatched" when none did)
    std::string method;
    std::string path;   // percent-decoded path, without the query
    std::string target; // the request target exactly as sent (path and query, still encoded)
    QueryMap query;     // decoded query items
    HeaderMap headers;
    std::string body;                    // raw body bytes, multipart bodies included
    std::vector<FormField> form;         // parsed parts when the body is multipart/form-data
    std::vector<std::string> pathParams; // the route pattern's captures, e.g. the recording id
    int status = 0;
    std::string replyBody;

    bool hasHeader(std::string_view name) const;
    // The first value of a header, or "" when it is absent.
    std::string header(std::string_view name) const;
    std::optional<std::string> queryValue(std::string_view name) const;
    // The first form part of that name.
    const FormField* formField(std::string_view name) const;
    // Names of the multipart parts in the order they were sent.
    std::vector<std::string> formNames() const;
    // The body parsed as JSON; throws nlohmann::json::parse_error when it is not JSON.
    nlohmann::json json() const;
};

// Lets tests hold requests open until they decide to let them go, and count how many are held at once.
// A gate is shared between the test and the server; destroying the server lets every held request go.
class HoldGate {
public:
    // Lets every held request and every later one through.
    void release();
    // Lets exactly one held (or the next arriving) request through.
    void releaseOne();
    // Waits until at least `count` requests are held at the same time; false on time-out.
    bool waitUntilHeld(std::size_t count, std::chrono::milliseconds timeout) const;
    std::size_t held() const;
    std::size_t peakHeld() const;
    std::size_t arrived() const;

    // Used by the server: blocks until released or `abandon` is true.
    void pass(const std::function<bool()>& abandon);
    // Used by the server to wake holders when it shuts down.
    void wake();

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool open_ = false;
    std::size_t permits_ = 0;
    std::size_t held_ = 0;
    std::size_t peakHeld_ = 0;
    std::size_t arrived_ = 0;
};

// What the server does with one request.
struct Reply {
    enum class Kind {
        Respond,  // send status, headers and body
        Drop,     // close the connection without sending anything
        Truncate, // send the headers announcing the whole body, then only `truncateAfter` bytes, then close
        PassThrough, // answer as the server would without a script (after any delay or gate)
    };

    Kind kind = Kind::Respond;
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    std::shared_ptr<HoldGate> gate;
    std::size_t truncateAfter = 0;

    static Reply json(int status, const nlohmann::json& body);
    static Reply text(int status, std::string body, std::string contentType = "text/plain");
    // A reply without a body (e.g. 204).
    static Reply empty(int status);
    // A storage service error document: <Error><Code>code</Code><Message>message</Message>...</Error>.
    static Reply s3Error(int status, std::string_view code, std::string_view message = "");
    static Reply drop();
    static Reply truncated(int status, std::string body, std::size_t bytesSent);
    static Reply passThrough();

    // Wait this long before answering (real time: use it for transport time-outs only).
    Reply after(std::chrono::milliseconds d) const;
    // Hold the request at the gate before answering.
    Reply heldBy(std::shared_ptr<HoldGate> g) const;
    Reply withHeader(std::string name, std::string value) const;
};

// Base of the loopback fakes: routes, scripts, gates and the request log. Thread-safe throughout.
class ScriptedServer {
public:
    // Computes the unscripted answer of a route.
    using Handler = std::function<Reply(const RecordedRequest&)>;

    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    virtual ~ScriptedServer();

    // "http://127.0.0.1:<port>", without a trailing slash. Requests whose Host header names anything but
    // "127.0.0.1:<port>" or "localhost:<port>" are refused (403) before they reach a route or the log.
    std::string endpoint() const;
    int port() const { return port_; }

    // Queue a reply for the next request of the route; queued replies are used in order, once each.
    void script(const std::string& route, Reply reply);
    // Answer every later request of the route this way once its queue is empty (until clearScripts).
    void scriptAlways(const std::string& route, Reply reply);
    // Forget queued and permanent scripts of the route.
    void clearScripts(const std::string& route);
    std::size_t pendingScripts(const std::string& route) const;
    // Hold every request of the route at the gate (null removes it); scripted gates apply as well.
    void setGate(const std::string& route, std::shared_ptr<HoldGate> gate);

    // The request log, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string& route) const;
    std::size_t requestCount(const std::string& route) const;
    // The latest request of the route; throws std::out_of_range when there is none.
    RecordedRequest lastRequest(const std::string& route) const;
    // Waits until the route has received at least `count` requests; false on time-out.
    bool waitForRequests(const std::string& route, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until every request received so far has been answered or dropped; false on time-out.
    bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearLog();

    // Requests of the route being handled right now, and the most at once since start (or resetPeaks).
    std::size_t activeRequests(const std::string& route) const;
    std::size_t peakActiveRequests(const std::string& route) const;
    void resetPeaks();

protected:
    ScriptedServer();
    // Routes are matched in the order added; captures of the pattern become RecordedRequest::pathParams.
    void addRoute(std::string method, std::string pattern, std::string route, Handler handler);
    // Binds 127.0.0.1 on `port` (a free one when 0) and starts serving; throws std::runtime_error when the
    // port cannot be bound. Call at the end of the subclass's constructor.
    void start(int port = 0);
    // Stops serving and lets held requests go. Subclasses call it first in their destructor.
    void stop();

private:
    struct Route {
        std::string method;
        std::regex pattern;
        std::string name;
        Handler handler;
    };
    struct RouteState {
        std::deque<Reply> queued;
        std::optional<Reply> always;
        std::shared_ptr<HoldGate> gate;
        std::size_t active = 0;
        std::size_t peak = 0;
    };

    // Whether a request with this Host header is answered.
    bool servesHost(std::string_view host) const;
    void handle(const httplib::Request& req, httplib::Response& res);
    void waitDelay(std::chrono::milliseconds delay);
    void finish(const std::shared_ptr<RecordedRequest>& entry, const std::string& route, int status,
                const std::string& body);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::vector<Route> routes_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, RouteState> state_;
    std::vector<std::shared_ptr<RecordedRequest>> log_;
    std::vector<std::weak_ptr<HoldGate>> gatesSeen_;
    std::size_t sequence_ = 0;
    std::size_t unanswered_ = 0;
};

// Percent-encodes every byte outside RFC 3986's unreserved set.
std::string percentEncode(std::string_view text);
// Percent-encodes each '/'-separated segment of a path or storage key, keeping the slashes.
std::string percentEncodePath(std::string_view path);
// Escapes '&', '<', '>', '"' and '\'' for XML and HTML text and attribute values.
std::string xmlEscape(std::string_view text);
// Parses a multipart/form-data body with the boundary named in `contentType`; empty when it is not multipart.
std::vector<FormField> parseMultipart(std::string_view contentType, std::string_view body);

} // namespace qv::test
