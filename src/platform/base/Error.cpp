/*
 * Builds error values and turns caught exceptions into text. The constructor settles description
 * and user info, so the accessors need no checks; the describe functions then prefer an Error's
 * own description over what().
 */
#include "platform/base/Error.h"

#include <cstring>

#include <fmt/format.h>

namespace qv {

Error::Error(std::string domain, std::int64_t code, std::string description,
             std::optional<std::string> failureReason, std::shared_ptr<const Error> underlying,
             nlohmann::json userInfo)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)),
      failureReason_(std::move(failureReason)), underlying_(std::move(underlying)),
      userInfo_(std::move(userInfo)) {
    // Works on the members, since the parameters have been moved from.
    if (description_.empty()) {
        description_ =
            fmt::format("The operation couldn\u2019t be completed. ({} error {}.)", domain_, code_);
    }
    if (!userInfo_.is_object()) {
        userInfo_ = nlohmann::json::object();
    }
}

std::string Error::domainAndCode() const {
    return fmt::format("{} {}", domain_, code_);
}

Error posixError(int errnoValue, std::string_view what) {
    char buffer[256];
    // This strerror_r returns the text, which may not lie in buffer, so only the returned pointer
    // is used.
    const char* text = strerror_r(errnoValue, buffer, sizeof buffer);
    return Error(std::string(kPOSIXErrorDomain), errnoValue, fmt::format("{}: {}", what, text));
}

std::string describeError(const std::exception& error) {
    if (auto* e = dynamic_cast<const Error*>(&error)) {
        return e->description();
    }
    return error.what();
}

std::string describeError(const std::exception_ptr& error) {
    try {
        // Rethrowing recovers the stored exception's type; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeError(e);
    } catch (...) {
        return "unknown error";
    }
}

} // namespace qv
