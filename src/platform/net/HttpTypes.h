#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/Bytes.h"
#include "platform/base/Error.h"

namespace qv {

// An ordered list of HTTP header fields. Names compare case-insensitively; the first spelling given is kept.
class HttpHeaders {
public:
    using Entry = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Entry> entries);

    // Replaces every field of that name with one field holding value (the request header setter).
    void set(std::string_view name, std::string value);
    // Appends a field, keeping earlier ones of the same name (response headers may repeat).
    void add(std::string name, std::string value);
    void remove(std::string_view name);

    // The value of the named field; repeated fields are joined with ", " as HTTP allows.
    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const;

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }

    friend bool operator==(const HttpHeaders&, const HttpHeaders&) = default;

private:
    std::vector<Entry> entries_;
};

// True when a and b are equal ignoring ASCII letter case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// One HTTP request. The body is ignored by an upload from a file, which streams the file instead.
struct HttpRequest {
    std::string url;
    std::string method = "GET";
    HttpHeaders headers;
    Bytes body;
    // The idle time-out of this request in seconds (how long it may wait for the next bytes); absent means
    // the session's timeoutIntervalForRequest.
    std::optional<double> timeoutInterval;
    // Redirects are returned as they are unless this is set. Even then, a request that carries an
    // "Authorization" header follows a redirect only to the same scheme, host and port, so the credential
    // never reaches another host.
    bool followRedirects = false;

    HttpRequest() = default;
    HttpRequest(std::string url, std::string method = "GET")
        : url(std::move(url)), method(std::move(method)) {}
};

// The response head of a completed exchange, whatever its status.
struct HttpResponse {
    // 0 when the reply was not an HTTP response at all.
    int statusCode = 0;
    HttpHeaders headers;
    // The URL that finally answered (differs from the request's after a followed redirect).
    std::string url;

    bool isHTTP() const noexcept { return statusCode > 0; }
};

// The body bytes and response head of one completed exchange.
struct HttpResult {
    Bytes body;
    HttpResponse response;
};

// How a session makes its requests.
struct HttpSessionConfiguration {
    // Most connections open to one host at once; further requests wait for a free connection.
    int maxConnectionsPerHost = 6;
    // Idle time-out in seconds: a request fails with timedOut when no bytes move for this long (also bounds
    // the connection set-up). A request's own timeoutInterval overrides it.
    double timeoutIntervalForRequest = 60.0;
    // Whole-resource time-out in seconds: the longest one request may take from start to end, redirects
    // included.
    double timeoutIntervalForResource = 7.0 * 24 * 3600;
    // Sent with every request that does not set a field of the same name itself.
    HttpHeaders additionalHeaders;
    // Allows several requests to share one HTTP/2 connection.
    bool httpShouldUsePipelining = false;
    // An extra certificate authority bundle (PEM) trusted besides the system's, for test servers. Certificate
    // and host-name verification stay on whatever is set here.
    std::optional<std::string> caBundlePath;
};

// The error codes of the URL loading system, thrown as qv::Error in the domain "NSURLErrorDomain".
namespace URLError {
inline constexpr std::string_view kDomain = "NSURLErrorDomain";
// Key of the failing URL in Error::userInfo() (the URL without its query, which may carry a presigned
// credential).
inline constexpr std::string_view kFailingURLKey = "NSErrorFailingURLStringKey";

inline constexpr std::int64_t unknown = -1;
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t unsupportedURL = -1002;
inline constexpr std::int64_t cannotFindHost = -1003;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t httpTooManyRedirects = -1007;
inline constexpr std::int64_t notConnectedToInternet = -1009;
inline constexpr std::int64_t badServerResponse = -1011;
inline constexpr std::int64_t requestBodyStreamExhausted = -1021;
inline constexpr std::int64_t fileDoesNotExist = -1100;
inline constexpr std::int64_t noPermissionsToReadFile = -1102;
inline constexpr std::int64_t secureConnectionFailed = -1200;
inline constexpr std::int64_t serverCertificateUntrusted = -1202;
inline constexpr std::int64_t cannotOpenFile = -3001;

// The platform's description of a code ("The request timed out." for timedOut).
std::string description(std::int64_t code);
// A URL loading error for code, naming the failing URL (its query and fragment left out).
Error make(std::int64_t code, std::string_view failingURL = {}, std::string failureReason = {});
// True when error is a URL loading error with that code.
bool is(const Error& error, std::int64_t code) noexcept;
} // namespace URLError

// The URL without its query and fragment: safe to log or keep in an error, since presigned URLs carry their
// signature in the query.
std::string urlWithoutQuery(std::string_view url);

} // namespace qv
