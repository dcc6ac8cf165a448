/*
 * Builds the backend client's error values and sorts caught exceptions by what they are. The HTTP
 * error is a plain Error told apart by its domain alone, while the other kinds are classes whose
 * constructors derive the base's code and description from the case. The functions that take an
 * exception_ptr rethrow it inside a try block and let the handler types choose, so a stored
 * failure can be examined without a catch chain in the caller.
 */
#include "core/api/APIServiceErrors.h"

#include "platform/async/Cancellation.h"

#include <nlohmann/json.hpp>

namespace qv {

Error makeHttpError(int statusCode, Bytes responseData) {
    nlohmann::json userInfo = nlohmann::json::object();
    userInfo["statusCode"] = statusCode;
    // Stored as JSON binary because a body may hold bytes that are not UTF-8, which a JSON string
    // cannot be dumped with; httpErrorResponseData accepts only this type.
    userInfo["responseData"] = nlohmann::json::binary(std::move(responseData));
    return Error(std::string(kHttpErrorDomain), statusCode,
                 "Received non-2xx HTTP status code: " + std::to_string(statusCode), std::nullopt, nullptr,
                 std::move(userInfo));
}

bool isHttpError(const Error& error) noexcept {
    return error.domain() == kHttpErrorDomain;
}

Bytes httpErrorResponseData(const Error& error) {
    if (!isHttpError(error)) {
        return {};
    }
    auto it = error.userInfo().find("responseData");
    // The domain alone does not prove that the user info has this shape, and get_binary() throws
    // on a value of another type.
    if (it == error.userInfo().end() || !it->is_binary()) {
        return {};
    }
    const auto& binary = it->get_binary();
    return Bytes(binary.begin(), binary.end());
}

namespace {

std::string networkCaseText(NetworkError::Kind kind, int statusCode) {
    switch (kind) {
    case NetworkError::Kind::unexpectedStatusCode:
        return "unexpectedStatusCode(" + std::to_string(statusCode) + ")";
    case NetworkError::Kind::invalidResponse:
        return "invalidResponse";
    case NetworkError::Kind::unauthorized:
        return "unauthorized";
    case NetworkError::Kind::forbidden:
        return "forbidden";
    }
    // Reached only by a value outside the enumeration. With no default label, a compiler can warn
    // here when a new case is left out.
    return "unknown";
}

std::string keychainCaseText(APIServiceKeychainError::Kind kind, SecretStatus status) {
    switch (kind) {
    case APIServiceKeychainError::Kind::unexpectedStatus:
        return "unexpectedStatus(" + std::to_string(status) + ")";
    case APIServiceKeychainError::Kind::itemNotFound:
        return "itemNotFound";
    case APIServiceKeychainError::Kind::duplicateItem:
        return "duplicateItem";
    case APIServiceKeychainError::Kind::alreadyRefreshing:
        return "alreadyRefreshing";
    }
    return "unknown";
}

} // namespace

// The position of the case becomes the error's code, so unauthorized is code 2 whatever HTTP
// status led to it; renumbering Kind changes what errorIs matches.
NetworkError::NetworkError(Kind kind, int statusCode)
    : Error(std::string(kNetworkErrorDomain), static_cast<std::int64_t>(kind),
            networkCaseText(kind, statusCode)),
      kind_(kind), statusCode_(statusCode) {}

NetworkError NetworkError::unexpectedStatusCode(int statusCode) {
    return NetworkError(Kind::unexpectedStatusCode, statusCode);
}
NetworkError NetworkError::invalidResponse() {
    // The fixed 0 keeps two errors of this case equal, since operator== compares the status as
    // well.
    return NetworkError(Kind::invalidResponse, 0);
}
NetworkError NetworkError::unauthorized() {
    return NetworkError(Kind::unauthorized, 0);
}
NetworkError NetworkError::forbidden() {
    return NetworkError(Kind::forbidden, 0);
}

// The store's status goes into the description and status(), not into the code:
// unexpectedStatus(-26275) has code 0, the value of its Kind.
APIServiceKeychainError::APIServiceKeychainError(Kind kind, SecretStatus status)
    : Error(std::string(kKeychainErrorDomain), static_cast<std::int64_t>(kind),
            keychainCaseText(kind, status)),
      kind_(kind), status_(status) {}

APIServiceKeychainError APIServiceKeychainError::unexpectedStatus(SecretStatus status) {
    return APIServiceKeychainError(Kind::unexpectedStatus, status);
}
APIServiceKeychainError APIServiceKeychainError::itemNotFound() {
    return APIServiceKeychainError(Kind::itemNotFound, 0);
}
APIServiceKeychainError APIServiceKeychainError::duplicateItem() {
    return APIServiceKeychainError(Kind::duplicateItem, 0);
}
APIServiceKeychainError APIServiceKeychainError::alreadyRefreshing() {
    return APIServiceKeychainError(Kind::alreadyRefreshing, 0);
}

APIServiceInvalidRequest::APIServiceInvalidRequest()
    : Error(std::string(kInvalidRequestDomain), 1, "InvalidRequest()") {}

// A null pointer gives an empty domain with code 0. The std::exception handler has to stay below
// the specific ones, or it would take any of them that derives from it.
ErrorView viewError(std::exception_ptr error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return {e.domain(), e.code(), e.description()};
    } catch (const CancellationError&) {
        return {"Swift.CancellationError", 1, "CancellationError()"};
    } catch (const std::exception& e) {
        return {"std.exception", 0, e.what()};
    } catch (...) {
        return {"std.exception", 0, "unknown error"};
    }
}

// Goes by the domain: makeHttpError(500, ...) gives 500, but
// NetworkError::unexpectedStatusCode(500) gives nullopt.
std::optional<int> httpStatusOf(std::exception_ptr error) {
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (isHttpError(e)) {
            return static_cast<int>(e.code());
        }
    } catch (...) {
    }
    return std::nullopt;
}

// An exception that is not an Error never matches, not even against the domain and code viewError
// assigns to it.
bool errorIs(std::exception_ptr error, std::string_view domain, std::int64_t code) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.is(domain, code);
    } catch (...) {
    }
    return false;
}

} // namespace qv
