/*
 * Forwards requests to a session it co-owns, which must not be null when called.
 */
#include "core/foundation/URLSessionProtocol.h"

namespace qv {

URLSessionAdapter::URLSessionAdapter(std::shared_ptr<HttpSession> session) : session_(std::move(session)) {}

Task<HttpResult> URLSessionAdapter::data(HttpRequest request) {
    return session_->data(std::move(request));
}

} // namespace qv
