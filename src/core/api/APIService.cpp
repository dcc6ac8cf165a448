/*
 * Sends requests to the backend and keeps their bearer token usable. makeAPICall wraps perform,
 * which does one exchange, and sends again once after a dropped connection, or once with a newer
 * or refreshed token after a 401 or 403. refreshToken lets concurrent callers share one runRefresh
 * task, whose result is stored through TokenCache and published in TokenState. The refresh state
 * (lastRefreshAt_, isRefreshing_, activeRefreshTokenTask_) belongs to executor_, so the coroutines
 * hop there before using it and push secret-store calls to blockingExecutor_.
 */
#include "core/api/APIService.h"

#include "core/api/APIServiceSupport.h"
#include "core/api/URLText.h"
#include "platform/async/Hop.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Sleep.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/net/CurlHttpSession.h"

#include <fmt/format.h>

#include <chrono>

namespace qv {

using api_detail::logger;

namespace {

// Applied per request by authorisedRequest; the shared session's configuration carries shorter
// values of its own.
constexpr double kRequestTimeoutSeconds = 60.0;

std::string loggedURL(const HttpRequest& request, std::string_view whenAbsent) {
    return request.url.empty() ? std::string(whenAbsent) : request.url;
}

// The token a request was sent with: its "Authorization" header without any "Bearer " in it.
std::optional<std::string> sentToken(const HttpRequest& request) {
    auto header = request.headers.value("Authorization");
    if (!header) {
        return std::nullopt;
    }
    constexpr std::string_view kBearer = "Bearer ";
    std::string token = *header;
    // The search resumes where the text was cut, so a doubled prefix goes too: "Bearer Bearer abc"
    // gives "abc". makeAPICall compares the result with the stored token, which has no prefix.
    for (auto at = token.find(kBearer); at != std::string::npos; at = token.find(kBearer, at)) {
        token.erase(at, kBearer.size());
    }
    return token;
}

// An exception_ptr can be inspected only by throwing it again, so this rethrows and catches
// locally. Any other exception type gives false and does not escape.
bool isKeychainCase(std::exception_ptr error, APIServiceKeychainError::Kind kind) {
    try {
        std::rethrow_exception(error);
    } catch (const APIServiceKeychainError& e) {
        return e.kind() == kind;
    } catch (...) {
    }
    return false;
}

} // namespace

// ---- construction and process-wide values ----

APIService::TokenState& APIService::TokenState::shared() {
    // Allocated once and not deleted, so the state stays usable while other static objects are
    // being destroyed at exit.
    static auto* instance = new TokenState();
    return *instance;
}

APIService::APIService(std::shared_ptr<URLSessionProtocol> injectedSession)
    : APIService(std::move(injectedSession), Dependencies{}) {}

// Members are initialised in the order of their declaration, so ownExecutor_ has to be declared
// before executor_, which may refer to it. Executors passed in are held by reference and must
// outlive the service; without one, the service makes a serial executor of its own.
APIService::APIService(std::shared_ptr<URLSessionProtocol> injectedSession, Dependencies dependencies)
    : ownExecutor_(dependencies.executor != nullptr
                       ? nullptr
                       : std::make_unique<SerialExecutor>("build.tarsel.quorvia.APIService")),
      executor_(dependencies.executor != nullptr ? *dependencies.executor : *ownExecutor_),
      blockingExecutor_(dependencies.blockingExecutor != nullptr ? *dependencies.blockingExecutor
                                                                 : ThreadPool::io()),
      machineInfo_(dependencies.machineInfo ? std::move(*dependencies.machineInfo) : MachineInfo::current()),
      injectedSession_(std::move(injectedSession)),
      clock_(dependencies.clock != nullptr ? dependencies.clock : &Clock::system()),
      defaults_(dependencies.defaults), openURL_(std::move(dependencies.openURL)) {
    // This acts on the whole process: each new service installs a fresh provider, not just for
    // itself.
    UserInfoProvider::setShared(std::make_shared<KeychainUserInfoProvider>());
}

APIService::~APIService() = default;

std::shared_ptr<URLSessionProtocol> APIService::sharedSession() {
    // Built on the first call and then shared, so services without an injected session use the
    // same connections. C++ makes the initialisation of a local static thread-safe.
    static const std::shared_ptr<URLSessionProtocol> session = [] {
        HttpSessionConfiguration configuration;
        configuration.timeoutIntervalForRequest = 15.0;
        configuration.timeoutIntervalForResource = 30.0;
        configuration.maxConnectionsPerHost = 8;
        configuration.httpShouldUsePipelining = true;
        configuration.additionalHeaders = HttpHeaders{{"Accept", "application/json"},
                                                      {"Content-Type", "application/json"},
                                                      {"Connection", "keep-alive"},
                                                      {"Keep-Alive", "timeout=30"}};
        return std::make_shared<URLSessionAdapter>(std::make_shared<CurlHttpSession>(configuration));
    }();
    return session;
}

std::shared_ptr<URLSessionProtocol> APIService::session() const {
    return injectedSession_ ? injectedSession_ : sharedSession();
}

std::string APIService::appVersion() {
    return Bundle::main()->shortVersion().value_or("unknown");
}

std::string APIService::responseText(const Bytes& body) {
    // The view is built from pointer and size, so a zero byte in the body does not end the text
    // early.
    return api_detail::utf8Repaired(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

HttpRequest APIService::authorisedRequest(std::string url, std::string method, const std::string& token,
                                          bool noCache) const {
    HttpRequest request(std::move(url), std::move(method));
    request.timeoutInterval = kRequestTimeoutSeconds;
    // Follow redirects as the platform session does; the session never carries the Authorization header to
    // another scheme, host or port.
    request.followRedirects = true;
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json");
    request.headers.set("Authorization", "Bearer " + token);
    if (noCache) {
        // The session keeps no response cache, so there is no cached reply to evict first; the header still
        // tells proxies and the backend not to answer from one.
        request.headers.set("Cache-Control", "no-cache");
    }
    return request;
}

// Observers of the flag are told on the main thread. The hop back matters as much: callers such as
// runRefresh go on to change the refresh state, which belongs to executor_.
Task<void> APIService::setValidToken(bool valid) {
    co_await onMain();
    TokenState::shared().validToken.set(valid);
    co_await hop(executor_);
}

// ---- one exchange ----

Task<Bytes> APIService::perform(HttpRequest request) {
    co_await hop(executor_);
    // Taken after the hop, so the logged latency leaves out the time spent waiting for the
    // executor.
    const auto started = clock_->wallNow();
    HttpResult result;
    try {
        auto exchange = session();
        result = co_await exchange->data(request);
    } catch (...) {
        auto view = viewError(std::current_exception());
        logger().error(fmt::format("[ApiProvider] URLSession Error: {} Code: {} URL: {} Desc: {}",
                                   view.domain, view.code, loggedURL(request, "unknown"), view.description));
        // Rethrows the original exception unchanged, because makeAPICall tells a dropped
        // connection from other failures by its domain and code.
        throw;
    }

    const int status = result.response.statusCode;
    if (status >= 200 && status <= 299) {
        const double seconds = std::chrono::duration<double>(clock_->wallNow() - started).count();
        logger().log(fmt::format("[ApiProvider] Latency: {:.3f}s on {}", seconds, loggedURL(request, "")));
        co_return std::move(result.body);
    }

    // A status of 0 means the reply was not an HTTP response at all.
    const bool isHttpResponse = status > 0;
    const int code = isHttpResponse ? status : 0;
    // Copied before the body is moved into the error on the next line; the log below still needs
    // the text.
    std::string bodyText(result.body.begin(), result.body.end());
    Error error = makeHttpError(code, std::move(result.body));
    logger().error(
        fmt::format("[ApiProvider] Received non-2xx status: {} for {}", code, loggedURL(request, "")));
    // Only server errors have their body logged: at most 500 code points, so a character is not
    // cut in half, and with URL queries redacted.
    if (isHttpResponse && status >= 500) {
        std::string text = api_detail::isValidUtf8(bodyText) ? api_detail::firstCodePoints(bodyText, 500)
                                                             : std::string("Unable to decode response");
        logger().error("500 Error response body (truncated): " + redactURLQueries(text));
    }
    throw error;
}

// ---- retry rules ----

Task<Bytes> APIService::makeAPICall(HttpRequest request) {
    co_await hop(executor_);
    // Failures are carried out of the handlers in exception_ptr variables, since co_await is not
    // allowed inside a catch block.
    std::exception_ptr failure;
    try {
        // perform takes the request by value, so this copy leaves `request` intact for a second
        // sending.
        co_return co_await perform(request);
    } catch (...) {
        failure = std::current_exception();
    }
    logger().log("[ApiProvider] makeAPICall Error " + viewError(failure).description);

    // One more try after a second, outside any try block: whatever the second attempt throws, even
    // a 401, goes straight to the caller without a token refresh.
    if (errorIs(failure, URLError::kDomain, URLError::networkConnectionLost)) {
        logger().log("[ApiProvider] Connection dropped, will retry: " + viewError(failure).description);
        co_await sleepFor(*clock_, std::chrono::seconds(1));
        co_return co_await perform(request);
    }

    // Errors that carry no HTTP status, and statuses other than 401 and 403, have nothing to do
    // with the token and go back unchanged.
    auto status = httpStatusOf(failure);
    if (!status || (*status != 401 && *status != 403)) {
        std::rethrow_exception(failure);
    }

    const auto sent = sentToken(request);
    std::optional<std::string> stored;
    try {
        stored = co_await readTokenOffStrand();
    } catch (...) {
        stored.reset();
    }
    // Another request may have refreshed the token while this one was under way. If "A" was sent
    // and "B" is now stored, sending "B" spares a refresh. A store that cannot be read counts as
    // having no token and leads to the refresh.
    if (stored && !stored->empty() && (!sent || *sent != *stored)) {
        logger().log("[ApiProvider] 401/403 but keychain has a fresher token — retrying without refresh");
        request.headers.set("Authorization", "Bearer " + *stored);
        co_return co_await perform(request);
    }

    logger().log("[ApiProvider] makeAPICall Got a 401 or 403, attempting token refresh");
    std::exception_ptr refreshFailure;
    // The try covers the refresh and the repeated request alike, so an error from either one takes
    // the path below.
    try {
        std::string token = co_await refreshToken();
        request.headers.set("Authorization", "Bearer " + token);
        logger().log("[ApiProvider] Retrying original request with refreshed token.");
        co_return co_await perform(request);
    } catch (...) {
        refreshFailure = std::current_exception();
    }

    // A refresh already in progress says nothing about the token, so this leaves before the code
    // that deletes it or marks it invalid.
    if (isKeychainCase(refreshFailure, APIServiceKeychainError::Kind::alreadyRefreshing)) {
        logger().warning("[ApiProvider] Token refresh already in progress. Failing current request.");
        std::rethrow_exception(refreshFailure);
    }
    logger().error("[ApiProvider] Failed to refresh token: " + viewError(refreshFailure).description +
                   ". Original request failed.");
    // When the refresh itself was refused, runRefresh has already deleted the token; this also
    // covers a refusal of the repeated request.
    if (auto refused = httpStatusOf(refreshFailure); refused && (*refused == 401 || *refused == 403)) {
        logger().error(fmt::format(
            "[ApiProvider] Refresh token endpoint returned {} - deleting invalid token from keychain",
            *refused));
        co_await runBlocking(blockingExecutor_, [] { handleAuthRevoked(); });
    }
    co_await setValidToken(false);
    std::rethrow_exception(refreshFailure);
}

// ---- token cache ----

std::optional<std::string> APIService::readToken() {
    return TokenCache::shared()->readToken();
}

void APIService::storeToken(const std::string& token) {
    TokenCache::shared()->storeToken(token);
}

void APIService::deleteJWToken() {
    TokenCache::shared()->deleteJWToken();
}

Task<std::optional<std::string>> APIService::readTokenOffStrand() {
    // The first read goes to the secret store over D-Bus: keep blocking calls off the actor's strand.
    co_return co_await runBlocking(blockingExecutor_, [] { return readToken(); });
}

// ---- refresh ----

Task<std::string> APIService::refreshToken() {
    // The refresh runs on as a task of its own: it and its waiters keep the service (and its strand) alive.
    auto self = shared_from_this();
    co_await hop(executor_);
    const double sinceLastRefresh = Date::now(*clock_).timeIntervalSince(lastRefreshAt_);
    // Just after a successful refresh the stored token is the new one, so late callers get it
    // without another exchange. If it is empty or cannot be read, the code falls through to a real
    // refresh.
    if (sinceLastRefresh < refreshDedupeInterval) {
        std::optional<std::string> current;
        try {
            current = co_await readTokenOffStrand();
        } catch (...) {
            current.reset();
        }
        if (current && !current->empty()) {
            logger().log(
                "[ApiProvider] refreshToken: inside dedupe window — returning current keychain token");
            co_return *current;
        }
    }
    if (activeRefreshTokenTask_) {
        logger().log("[ApiProvider] Waiting for existing token refresh task.");
        // A copy of the handle, because runRefresh resets the member before it finishes while
        // waiters still need theirs. Waiters receive the same token or the same exception.
        auto running = *activeRefreshTokenTask_;
        co_return co_await running.value();
    }
    auto started = spawn(executor_, [self] { return self->runRefresh(); });
    activeRefreshTokenTask_ = started;
    co_return co_await started.value();
}

Task<std::string> APIService::runRefresh() {
    co_await hop(executor_);
    // There is no suspension between this test and setting the flag, so on a serial executor two
    // runs cannot both pass.
    if (isRefreshing_) {
        logger().log("[ApiProvider] token already refreshing (within task)");
        activeRefreshTokenTask_.reset();
        throw KeychainError::alreadyRefreshing();
    }
    isRefreshing_ = true;

    std::exception_ptr failure;
    std::string token;
    try {
        token = co_await fetchNewToken();
        // Named first: g++ 12 mis-copies a capturing lambda temporary inside a co_await expression.
        auto store = [token] {
            storeToken(token);
        };
        // The store completes before lastRefreshAt_ is set: refreshToken answers from the store
        // inside the window and must find the new token there. If storing fails, the whole refresh
        // counts as failed.
        co_await runBlocking(blockingExecutor_, std::move(store));
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        logger().log("[ApiProvider] New token successfully exchanged");
        co_await setValidToken(true);
        lastRefreshAt_ = Date::now(*clock_);
        isRefreshing_ = false;
        // Cleared on each way out, together with isRefreshing_ where this run set it; a handle
        // left behind would give later callers this finished task's result.
        activeRefreshTokenTask_.reset();
        co_return token;
    }

    co_await setValidToken(false);
    // The handlers below only decide whether to delete the token, since the deletion needs a
    // co_await. A refusal can arrive as a NetworkError or as an error with an HTTP status, so both
    // forms are checked; other failures, such as a lost connection, keep the token.
    bool revoke = false;
    try {
        std::rethrow_exception(failure);
    } catch (const NetworkError& e) {
        if (e.kind() == NetworkError::Kind::unauthorized || e.kind() == NetworkError::Kind::forbidden) {
            logger().error("[ApiProvider] Refresh token failed with authentication error " + e.description() +
                           " - deleting token");
            revoke = true;
        } else {
            logger().log("[ApiProvider] Refresh token failed: " + e.description());
        }
    } catch (...) {
        auto status = httpStatusOf(failure);
        if (status && (*status == 401 || *status == 403)) {
            logger().error(fmt::format(
                "[ApiProvider] Refresh token endpoint returned {} - token is invalid, deleting from keychain",
                *status));
            revoke = true;
        } else {
            logger().log("[ApiProvider] Refresh token failed: " + viewError(failure).description);
        }
    }
    if (revoke) {
        co_await runBlocking(blockingExecutor_, [] { handleAuthRevoked(); });
    }
    isRefreshing_ = false;
    activeRefreshTokenTask_.reset();
    // Passes on the original failure, so makeAPICall can read the HTTP status from it.
    std::rethrow_exception(failure);
}

// ---- revocation and sign-out ----

Task<void> APIService::clearToken() {
    co_await hop(executor_);
    co_await runBlocking(blockingExecutor_, [] { deleteJWToken(); });
}

// Standard exceptions from the deletion are logged and stop here, so callers can still report the
// failure that led to the revocation. It may block; the coroutines above run it on
// blockingExecutor_.
void APIService::handleAuthRevoked() {
    try {
        deleteJWToken();
    } catch (const std::exception& e) {
        logger().error("[ApiProvider] handleAuthRevoked: deleteJWToken failed: " + describeError(e));
    }
    logger().log("[ApiProvider] handleAuthRevoked: token cleared; widget warning will surface on next idle");
}

// Tries the deletion twice and returns nothing on success. After two failures it calls forgetToken
// and hands the last error back. The loop ends normally only after both attempts threw, so
// `failure` holds a value when it is dereferenced. It runs on the calling thread, which the secret
// store may block.
std::optional<Error> APIService::signOut() {
    std::optional<Error> failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            deleteJWToken();
            return std::nullopt;
        } catch (const Error& e) {
            failure = e;
        } catch (const std::exception& e) {
            // Gives other standard exceptions the same form, so the caller deals with a single
            // error type.
            failure = Error("APIService", 0, e.what());
        }
    }
    TokenCache::shared()->forgetToken();
    logger().error("[ApiProvider] Could not sign out: " + failure->description());
    return failure;
}

// A failure to store is logged and not passed on, so the caller does not learn of it.
void APIService::storeInvalidTokenForDebug() {
    try {
        storeToken("invalid.debug.token");
    } catch (const std::exception& e) {
        logger().error("[APIService] storeInvalidTokenForDebug failed: " + describeError(e));
    }
}

} // namespace qv
