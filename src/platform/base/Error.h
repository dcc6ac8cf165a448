#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// The platform error object: a domain (a plain string such as "NSURLErrorDomain" or "ProjectService"), a
// numeric code, a human-readable description, an optional failure reason, an optional underlying error and a
// small user-info map (for example "statusCode" and "responseData" of an HTTP error).
//
// It is an exception, so it can be thrown and caught as `qv::Error` or `std::exception`; what() is
// description(). Errors of the program's own enumerations derive from it, passing their case text (e.g.
// "unexpectedStatusCode(500)") as the description so that log lines end with it. Values are immutable and
// cheap to copy (the underlying error is shared).
class Error : public std::exception {
public:
    // An empty description gives the generic platform text
    // "The operation couldn’t be completed. (<domain> error <code>.)".
    Error(std::string domain, std::int64_t code, std::string description = {},
          std::optional<std::string> failureReason = std::nullopt,
          std::shared_ptr<const Error> underlying = nullptr,
          nlohmann::json userInfo = nlohmann::json::object());

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    // The localized description (never empty).
    const std::string& description() const noexcept { return description_; }
    const std::optional<std::string>& failureReason() const noexcept { return failureReason_; }
    // The error this one wraps, or null.
    const std::shared_ptr<const Error>& underlying() const noexcept { return underlying_; }
    // Extra keys; always a JSON object (possibly empty).
    const nlohmann::json& userInfo() const noexcept { return userInfo_; }

    const char* what() const noexcept override { return description_.c_str(); }

    // True when domain and code both match.
    bool is(std::string_view domain, std::int64_t code) const noexcept {
        return domain_ == domain && code_ == code;
    }

    // A copy of this error for use as another error's underlying error.
    std::shared_ptr<const Error> shared() const { return std::make_shared<const Error>(*this); }

    // "<domain> <code>", the short form used in diagnostic lines.
    std::string domainAndCode() const;

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
    std::optional<std::string> failureReason_;
    std::shared_ptr<const Error> underlying_;
    nlohmann::json userInfo_;
};

// The domain of errors carrying an errno value as their code.
inline constexpr std::string_view kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// An error of kPOSIXErrorDomain: code errnoValue, description "<what>: <strerror text>".
Error posixError(int errnoValue, std::string_view what);

// The description of any caught exception: Error::description() for a qv::Error, what() otherwise.
std::string describeError(const std::exception& error);
// The same for a stored exception; "unknown error" for one that is not a std::exception.
std::string describeError(const std::exception_ptr& error);

} // namespace qv
