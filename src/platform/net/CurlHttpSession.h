#pragma once

#include <memory>

#include "platform/net/HttpSession.h"

namespace qv {

class CurlTransferEngine;

// The HttpSession of the running program, over libcurl's multi interface: one transfer thread per session
// runs every request; the awaiting coroutines resume on their own executors.
//
// - Certificate and host-name verification are always on; only http and https URLs are served.
// - Idle time-out (configuration.timeoutIntervalForRequest, or the request's timeoutInterval): the connection
//   set-up, and then any stretch without a byte moving either way, fails with URLError::timedOut. Time spent
//   queued for a free connection does not count. The resource time-out (timeoutIntervalForResource) bounds
//   the whole request and fails the same way.
// - At most configuration.maxConnectionsPerHost connections per host; further requests queue for a
// connection.
// - Redirects follow HttpRequest::followRedirects (at most 16).
// - Destroying the session cancels what is still in flight (each request ends with URLError::cancelled).
class CurlHttpSession : public HttpSession {
public:
    explicit CurlHttpSession(HttpSessionConfiguration configuration = {});
    ~CurlHttpSession() override;

    Task<HttpResult> data(HttpRequest request) override;
    Task<HttpResult> upload(HttpRequest request, std::filesystem::path file) override;
    std::size_t taskCount() const override;
    std::size_t cancelAllTasks() override;
    Task<void> flush() override;

    const HttpSessionConfiguration& configuration() const noexcept;

private:
    static Task<HttpResult> exchange(std::shared_ptr<CurlTransferEngine> engine, HttpRequest request,
                                     std::optional<std::filesystem::path> file);

    std::shared_ptr<CurlTransferEngine> engine_;
};

} // namespace qv
