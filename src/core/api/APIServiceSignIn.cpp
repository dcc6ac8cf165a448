// The signed-in user, the sign-in page, and the two token calls (sign-in exchange and refresh).

#include "core/api/APIService.h"

#include "core/api/APIServiceSupport.h"
#include "core/api/URLText.h"
#include "core/foundation/DecodedJWT.h"
#include "core/foundation/Env.h"
#include "core/foundation/Preferences.h"
#include "platform/async/Hop.h"
#include "platform/async/RunBlocking.h"
#include "platform/base/Bundle.h"
#include "platform/security/Crypto.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace qv {

using api_detail::logger;

namespace {

// Starts the desktop's URL handler without a shell and without waiting for it (it may stay up as long as the
// browser it started); a detached thread reaps it.
void openWithDesktop(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    const char* program = "/usr/bin/xdg-open";
    std::string argument = url;
    char* argv[] = {const_cast<char*>(program), argument.data(), nullptr};
    pid_t pid = 0;
    int result = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        logger().error("[ApiProvider] Could not open the browser: " + std::string(std::strerror(result)));
        return;
    }
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

// A decoding error of a token body, as the platform's JSON decoder would fail it.
template <class T> T decodeBody(const Bytes& body) {
    return json::as<T>(api_detail::parseBody(body));
}

// A token reply as a record. Its decoding error must not quote the reply: the reply holds the session token,
// and the error is logged and mirrored to the report service, whatever shape the token has.
TokenResponse decodeTokenReply(const Bytes& body) {
    try {
        return decodeBody<TokenResponse>(body);
    } catch (const JsonError& error) {
        throw JsonError(error.kind(), error.path(), "the token reply does not decode");
    }
}

} // namespace

// ---- signed-in user ----

UserInfo KeychainUserInfoProvider::userInfo() const {
    return APIService::currentUserInfo();
}

std::string APIService::avatarURL(std::string_view userId) {
    auto identifier = Bundle::main()->bundleIdentifier();
    const bool release = identifier && asciiLowercased(*identifier) == kReleaseBundleId;
    return "https://" + std::string(release ? kReleaseAssetsHost : kDevelopmentAssetsHost) + "/avatars/" +
           percentEncodeComponent(userId) + ".jpg";
}

UserInfo APIService::currentUserInfo() {
    std::optional<std::string> token;
    try {
        token = readToken();
    } catch (...) {
        return {};
    }
    if (!token) {
        return {};
    }
    try {
        DecodedJWT decoded(*token);
        auto userId = decoded.body.find("userId");
        if (userId == decoded.body.end() || !userId->is_string()) {
            return {};
        }
        UserInfo info;
        info.userId = userId->get<std::string>();
        info.image = avatarURL(*info.userId);
        auto email = decoded.body.find("email");
        info.email =
            email != decoded.body.end() && email->is_string() ? email->get<std::string>() : *info.userId;
        return info;
    } catch (...) {
        return {};
    }
}

std::optional<std::string> APIService::currentUserId() {
    return currentUserInfo().userId;
}

// ---- sign-in page and links ----

std::optional<std::string> APIService::loginPageURL(std::string_view base, std::optional<std::string> status,
                                                    std::optional<std::string> state) {
    std::vector<QueryItem> items;
    if (status) {
        items.push_back({"status", std::move(*status)});
    }
    items.push_back({"client", "mac"});
    items.push_back({"version", appVersion()});
    if (state) {
        items.push_back({"state", std::move(*state)});
    }
    return urlWithQueryItems(std::string(base) + "/auth/authorize", items);
}

std::optional<std::string> APIService::beginSignIn(std::string_view base, std::optional<std::string> status) {
    // Binds the link that comes back to this request: a page elsewhere cannot know the state, so a link
    // it opens is not taken for the sign-in the user started.
    std::string state;
    try {
        state = randomHex(32);
    } catch (const CryptoUnavailableError&) {
        logger().error("[ApiProvider] openLoginPage: libsodium could not be initialised");
        return std::nullopt;
    }
    auto url = loginPageURL(base, std::move(status), state);
    if (!url) {
        return std::nullopt;
    }
    std::lock_guard lock(signInMutex_);
    pendingSignIn_ = PendingSignIn{state, clock_->continuousNow()};
    return url;
}

void APIService::openLoginPage() {
    auto url = beginSignIn(Env::value(InfoPlistKey::WebsiteEndpoint), std::nullopt);
    if (!url) {
        return;
    }
    if (openURL_) {
        openURL_(*url);
    } else {
        openWithDesktop(*url);
    }
}

std::optional<APIService::PendingSignIn>& APIService::livePendingSignIn() const {
    // Continuous time, so that a sign-in left open across a sleep of the machine expires all the same.
    if (pendingSignIn_ && clock_->continuousNow() - pendingSignIn_->startedAt >= kSignInLifetime) {
        pendingSignIn_.reset();
    }
    return pendingSignIn_;
}

bool APIService::signInPending() const {
    std::lock_guard lock(signInMutex_);
    return livePendingSignIn().has_value();
}

bool APIService::completePendingSignIn(std::string_view state) {
    std::lock_guard lock(signInMutex_);
    auto& pending = livePendingSignIn();
    if (!pending) {
        return false;
    }
    // A website that does not send the state back still answers the sign-in the user started here; a
    // state it does send must be this one.
    if (!state.empty() && !equalInConstantTime(state, pending->state)) {
        return false;
    }
    pending.reset();
    return true;
}

std::string APIService::queryItemValue(std::string_view url, std::string_view name) {
    for (const auto& item : queryItems(url)) {
        if (item.name == name) {
            return item.value.value_or("");
        }
    }
    return "";
}

Task<void> APIService::switchWorkspace(std::string url) {
    co_await hop(executor_);
    const std::string workspaceId = queryItemValue(url, "workspace_id");
    WorkspaceContainer container = co_await fetchQuorviaWorkspaces();
    for (const auto& workspace : container.Workspaces) {
        if (workspace.id == workspaceId) {
            UserDefaults& store = defaults_ != nullptr ? *defaults_ : UserDefaults::standard();
            auto save = [&store, workspace] {
                saveWorkspace(workspace, store);
            };
            co_await runBlocking(blockingExecutor_, std::move(save));
            co_return;
        }
    }
}

// ---- sign-in token exchange ----

Task<void> APIService::obtainJWTToken(std::string link) {
    co_await hop(executor_);
    const std::string token = queryItemValue(link, "token");
    const std::string userId = queryItemValue(link, "user_id");
    if (token.empty() || userId.empty()) {
        co_return;
    }
    co_await exchangeSignInToken(token, userId);
}

Task<void> APIService::exchangeSignInToken(std::string signInToken, std::string userId) {
    const std::string url = api_detail::apiURL("/api/v1/auth/token/exchange");
    logger().log("[ApiProvider] obtainJWTToken: " + url);

    Json body = Json::object();
    body["user_id"] = userId;
    body["client_id"] = "UUID: " + machineInfo_.uuid;
    body["client_description"] = "Model: " + machineInfo_.model + " Name: " + machineInfo_.hostName;

    HttpRequest request(url, "POST");
    request.timeoutInterval = 60.0;
    request.followRedirects = true; // never to another host while it carries the Authorization header
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json");
    request.headers.set("Authorization", "Bearer " + signInToken);
    request.body = toBytes(json::dump(body));

    auto exchange = session();
    HttpResult result = co_await exchange->data(request);
    const int status = result.response.statusCode;
    if (status <= 0) {
        auto error = NetworkError::invalidResponse();
        logger().error("[ApiProvider] obtainJWTToken: response error: " + error.description());
        throw error;
    }
    logger().log("[ApiProvider] obtainJWTToken: fetch token response status: " + std::to_string(status));

    if (status >= 200 && status <= 299) {
        auto response = decodeTokenReply(result.body);
        if (!response.token || response.token->empty()) {
            logger().error("[ApiProvider] obtainJWTToken: 200 OK but token missing/empty in body");
            throw NetworkError::invalidResponse();
        }
        const std::string sessionToken = *response.token;
        // The session must belong to the user the link names, or the link could sign this app in as
        // someone else.
        std::optional<std::string> tokenUser;
        try {
            DecodedJWT decoded(sessionToken);
            auto claim = decoded.body.find("userId");
            if (claim != decoded.body.end() && claim->is_string()) {
                tokenUser = claim->get<std::string>();
            }
        } catch (const std::exception&) {
        }
        if (tokenUser != userId) {
            logger().error(
                "[ApiProvider] obtainJWTToken: the new token names another user than the link; not "
                "stored");
            throw NetworkError::invalidResponse();
        }
        // Named first: g++ 12 mis-copies a capturing lambda temporary inside a co_await expression.
        auto store = [sessionToken] {
            storeToken(sessionToken);
        };
        co_await runBlocking(blockingExecutor_, std::move(store));
        co_await setValidToken(true);
        // A fingerprint, never a piece of the token: even a prefix of a secret does not belong in a log.
        logger().log("[ApiProvider] obtainJWTToken: New auth/authorize token " +
                     api_detail::tokenFingerprint(sessionToken));
        co_return;
    }
    // The refusal is of the link's sign-in token, not of the session already signed in: that session
    // stays valid, or any forged link would end it.
    if (status == 401) {
        logger().error("Tried to fetch new token but was unauthorised");
        throw NetworkError::unauthorized();
    }
    if (status == 403) {
        logger().error("Tried to fetch new token but was fobidden");
        throw NetworkError::forbidden();
    }
    throw NetworkError::unexpectedStatusCode(status);
}

// ---- token refresh call ----

Task<std::string> APIService::fetchNewToken() {
    co_await hop(executor_);
    std::exception_ptr failure;
    try {
        co_return co_await requestNewToken();
    } catch (...) {
        failure = std::current_exception();
    }
    logger().log("[ApiProvider] fetchNewToken: token " + viewError(failure).description);
    std::rethrow_exception(failure);
}

Task<std::string> APIService::requestNewToken() {
    std::optional<std::string> stored = co_await readTokenOffStrand();
    if (!stored || stored->empty()) {
        throw KeychainError::itemNotFound();
    }

    const std::string url = api_detail::apiURL("/api/v1/auth/token/refresh");
    logger().log("[ApiProvider] fetchNewToken: " + url);
    logger().log("[ApiProvider] fetchNewToken: Fetch new token");

    HttpRequest request(url, "POST");
    request.timeoutInterval = 60.0;
    request.followRedirects = true; // never to another host while it carries the Authorization header
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json");
    request.headers.set("Authorization", "Bearer " + *stored);
    request.headers.set("x-client-name", "mac");
    request.headers.set("x-client-version", appVersion());

    auto exchange = session();
    HttpResult result = co_await exchange->data(request);
    const int status = result.response.statusCode;
    if (status <= 0) {
        auto error = NetworkError::invalidResponse();
        logger().error("[ApiProvider] fetchNewToken: response error: " + error.description());
        throw error;
    }
    logger().log("[ApiProvider] fetchNewToken: fetch token response status: " + std::to_string(status));

    if (status >= 200 && status <= 299) {
        auto response = decodeTokenReply(result.body);
        if (!response.token || response.token->empty()) {
            logger().error("[ApiProvider] fetchNewToken: 200 OK but token missing/empty in body");
            throw NetworkError::invalidResponse();
        }
        co_return *response.token;
    }
    if (status == 401) {
        logger().error("Tried to fetch new token but was unauthorised");
        co_await setValidToken(false);
        throw NetworkError::unauthorized();
    }
    if (status == 403) {
        logger().error("Tried to fetch new token but was forbidden");
        co_await setValidToken(false);
        throw NetworkError::forbidden();
    }
    throw NetworkError::unexpectedStatusCode(status);
}

} // namespace qv
