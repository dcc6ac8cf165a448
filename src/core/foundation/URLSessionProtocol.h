#pragma once

#include <memory>

#include "platform/async/Task.h"
#include "platform/net/HttpSession.h"

namespace qv {

// The seam through which the backend client performs its HTTP requests: the client keeps an optional injected
// value of this type, so that a test double can stand in for the program's session.
class URLSessionProtocol {
public:
    virtual ~URLSessionProtocol() = default;

    // Sends one request and returns the response body and the response. Errors (transport failures,
    // cancellation as URLError::cancelled) are thrown unchanged; the HTTP status is not examined.
    virtual Task<HttpResult> data(HttpRequest request) = 0;
};

// An HttpSession seen as a URLSessionProtocol: each call is one request of the wrapped session, with its body
// and response returned unchanged and its errors passed through. Cancelling the calling task cancels the
// request. Keeps no state of its own.
class URLSessionAdapter final : public URLSessionProtocol {
public:
    explicit URLSessionAdapter(std::shared_ptr<HttpSession> session);

    Task<HttpResult> data(HttpRequest request) override;

    const std::shared_ptr<HttpSession>& session() const noexcept { return session_; }

private:
    std::shared_ptr<HttpSession> session_;
};

} // namespace qv
