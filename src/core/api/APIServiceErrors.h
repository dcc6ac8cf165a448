#pragma once

// The errors of the backend client. Every one is a qv::Error, so callers that only care about the platform
// view (domain and code) catch qv::Error; callers that care about the case catch the class.
//
// - The HTTP error: a refused request of an authorised call. Domain kHttpErrorDomain, code = the HTTP status
//   (0 when the reply was not an HTTP response), description "Received non-2xx HTTP status code: <code>",
//   user info {"statusCode": <code>, "responseData": <body bytes>}. The upload engine reads the status from
//   the code.
// - NetworkError: what the two token calls (sign-in exchange and refresh) throw for a reply they refuse.
// - APIServiceKeychainError (APIService::KeychainError): a failure of the session-token store, or a refresh
//   refused because another refresh owns the token.
// - APIServiceInvalidRequest (APIService::InvalidRequest): the workspace-list and delete calls without a
//   session token or without a usable URL.
//
// The description of an enumeration error is its case name, with the value in parentheses when it carries
// one ("unexpectedStatusCode(500)", "itemNotFound"), because log lines end with it.

#include "platform/base/Bytes.h"
#include "platform/base/Error.h"
#include "platform/security/SecretStore.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kHttpErrorDomain = "build.tarsel.quorvia.APIService.HttpErrorDomain";

/// The HTTP error of a reply with `statusCode` and body `responseData`.
Error makeHttpError(int statusCode, Bytes responseData);
/// True when `error` is an HTTP error (of any status).
bool isHttpError(const Error& error) noexcept;
/// The body a refused reply carried ("responseData"); empty for any other error.
Bytes httpErrorResponseData(const Error& error);

class NetworkError : public Error {
public:
    enum class Kind { unexpectedStatusCode = 0, invalidResponse = 1, unauthorized = 2, forbidden = 3 };

    static NetworkError unexpectedStatusCode(int statusCode);
    static NetworkError invalidResponse();
    static NetworkError unauthorized();
    static NetworkError forbidden();

    Kind kind() const noexcept { return kind_; }
    /// The status of unexpectedStatusCode; 0 for the other cases.
    int statusCode() const noexcept { return statusCode_; }

    friend bool operator==(const NetworkError& a, const NetworkError& b) noexcept {
        return a.kind_ == b.kind_ && a.statusCode_ == b.statusCode_;
    }

private:
    NetworkError(Kind kind, int statusCode);
    Kind kind_;
    int statusCode_;
};

inline constexpr std::string_view kNetworkErrorDomain = "QuorviaCore.NetworkError";

/// The status a store call reports when the item's data is not text; the token is only ever written as UTF-8
/// text, so foreign content is refused rather than guessed at.
inline constexpr SecretStatus kSecretDecodeFailed = -26275;

class APIServiceKeychainError : public Error {
public:
    enum class Kind { unexpectedStatus = 0, itemNotFound = 1, duplicateItem = 2, alreadyRefreshing = 3 };

    static APIServiceKeychainError unexpectedStatus(SecretStatus status);
    static APIServiceKeychainError itemNotFound();
    static APIServiceKeychainError duplicateItem();
    static APIServiceKeychainError alreadyRefreshing();

    Kind kind() const noexcept { return kind_; }
    /// The store's status of unexpectedStatus; 0 for the other cases.
    SecretStatus status() const noexcept { return status_; }

    /// Same case, and for unexpectedStatus the same status.
    friend bool operator==(const APIServiceKeychainError& a, const APIServiceKeychainError& b) noexcept {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    APIServiceKeychainError(Kind kind, SecretStatus status);
    Kind kind_;
    SecretStatus status_;
};

inline constexpr std::string_view kKeychainErrorDomain = "QuorviaCore.APIService.KeychainError";

class APIServiceInvalidRequest : public Error {
public:
    APIServiceInvalidRequest();
};

inline constexpr std::string_view kInvalidRequestDomain = "QuorviaCore.APIService.InvalidRequest";

/// An error as the platform sees it: what the client's log lines and classifications read.
struct ErrorView {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

/// The platform view of any caught exception: a qv::Error gives its own fields; a task cancellation gives
/// "Swift.CancellationError" 1 "CancellationError()"; any other exception "std.exception" 0 and what().
ErrorView viewError(std::exception_ptr error);

/// The status of an HTTP error, if `error` is one.
std::optional<int> httpStatusOf(std::exception_ptr error);
/// True when `error` is a qv::Error of `domain` and `code`.
bool errorIs(std::exception_ptr error, std::string_view domain, std::int64_t code);

} // namespace qv
