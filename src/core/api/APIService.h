#pragma once

// The program's one client of the backend REST service.

#include "core/api/APIServiceErrors.h"
#include "core/api/KeychainJWTStore.h"
#include "core/api/MachineInfo.h"
#include "core/api/UploadPolicy.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/foundation/URLSessionProtocol.h"
#include "core/foundation/UserInfoProvider.h"
#include "core/model/BackendRecords.h"
#include "core/model/ProjectJson.h"
#include "platform/async/Clock.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/Task.h"
#include "platform/base/Bytes.h"
#include "platform/base/Date.h"
#include "platform/base/Observable.h"
#include "platform/base/UserDefaults.h"
#include "platform/net/HttpTypes.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// The backend client: signs in (token exchange), keeps and refreshes the session token, and makes the
/// recording, upload-policy, part-URL, workspace and delete calls. One instance per process, created at
/// start-up before every other service and kept until the process ends.
///
/// It is an actor: every asynchronous operation runs on its own strand and the actor is reentrant at every
/// await (calls interleave while one waits for the network, the 1 s pause or a refresh).
///
/// Every authorised call is built the same way: URL = the bundle's "api_endpoint" + the call's path (ids and
/// names percent-encoded as one path segment each), 60 s time-out, "Content-Type" and "Accept"
/// "application/json", "Authorization" "Bearer <session token>", sent through makeAPICall. Redirects are
/// followed only to the same scheme, host and port, so the bearer token never reaches another host; TLS
/// verification is always on.
///
/// What the upload engine uses: createRecording, getUploadPolicy, createFragmentUpload,
/// fetchQuorviaWorkspaces, deleteRecording and currentUserId. A refused request throws the HTTP error
/// (domain kHttpErrorDomain, code = the status); transport errors arrive unchanged (domain
/// "NSURLErrorDomain").
///
/// Constructing an APIService installs the keychain-backed UserInfoProvider as the shared provider, so the
/// per-user preferences see the signed-in user (a test that wants a fake provider installs it afterwards).
///
/// Owned through a std::shared_ptr (std::make_shared): a token refresh and the calls waiting for it keep the
/// service alive until they end, so its last owner may let it go while one runs.
class APIService : public std::enable_shared_from_this<APIService> {
public:
    using KeychainError = APIServiceKeychainError;
    using InvalidRequest = APIServiceInvalidRequest;
    using UserInfo = qv::UserInfo;

    /// Whether the session token is believed valid: the widget, the menus and the sign-in module watch it.
    /// True at start; written only on the main executor; observers hear only real changes.
    class TokenState {
    public:
        Observable<bool> validToken{true};

        static TokenState& shared();
        /// The shared instance's validToken.
        static bool isValid() { return shared().validToken.get(); }
    };

    /// Seams for tests and for the application shell. Everything left empty takes the program's default.
    struct Dependencies {
        /// Wall time of the refresh dedupe window and the latency log, and the 1 s pause after a lost
        /// connection. Clock::system() when null; must outlive the service.
        Clock* clock = nullptr;
        /// Where switchWorkspace saves the chosen workspace. UserDefaults::standard() when null.
        UserDefaults* defaults = nullptr;
        /// Opens a URL in the user's browser. Starts "xdg-open <url>" when empty.
        std::function<void(const std::string& url)> openURL;
        /// The machine information to send; read from this machine when absent.
        std::optional<MachineInfo> machineInfo;
        /// Where the service's own work runs, one job at a time (its state is touched only there). A serial
        /// executor of its own when null; a test passes its manual executor. Must outlive the service.
        Executor* executor = nullptr;
        /// Where blocking calls (the secret store, the preferences) run, off that executor. The shared I/O
        /// pool when null; must outlive the service.
        Executor* blockingExecutor = nullptr;
    };

    /// The notification that observers of a revoked session may register for. Nothing posts it: revocation
    /// shows through TokenState and the absence of a token.
    static constexpr std::string_view kAuthTokenRevokedNotification = "authTokenRevoked";
    /// Seconds after a successful refresh during which a new refresh returns the stored token instead.
    static constexpr double refreshDedupeInterval = 5.0;

    /// Without an injected session every exchange uses sharedSession().
    explicit APIService(std::shared_ptr<URLSessionProtocol> injectedSession = nullptr);
    APIService(std::shared_ptr<URLSessionProtocol> injectedSession, Dependencies dependencies);
    ~APIService();
    APIService(const APIService&) = delete;
    APIService& operator=(const APIService&) = delete;

    // ---- request frame ----

    /// One HTTP exchange: the body of a 2xx reply, the HTTP error for any other status; transport errors
    /// pass through. Logs the latency of a success, the status of a refusal and the start of a 5xx body.
    Task<Bytes> perform(HttpRequest request);
    /// perform with the retry rules: once more after 1 s for a lost connection (-1005); for a 401 or 403,
    /// once more with the stored token when it differs from the one sent, else after one shared refresh. A
    /// request refused again after a refresh deletes the token and marks it invalid.
    Task<Bytes> makeAPICall(HttpRequest request);

    const MachineInfo& machineInfo() const noexcept { return machineInfo_; }
    /// The session of every exchange when none was injected: 15 s idle and 30 s whole-request time-outs, 8
    /// connections per host, pipelining, and the headers "Accept" and "Content-Type" "application/json",
    /// "Connection" "keep-alive", "Keep-Alive" "timeout=30". Created on first use, never torn down.
    static std::shared_ptr<URLSessionProtocol> sharedSession();
    /// The bundle's "CFBundleShortVersionString", or "unknown".
    static std::string appVersion();
    /// A reply body as text: UTF-8 with every invalid sequence replaced by U+FFFD.
    static std::string responseText(const Bytes& body);

    // ---- session token ----

    /// The new session token, shared by every concurrent caller; within refreshDedupeInterval of the last
    /// successful refresh, the stored token without a network call.
    Task<std::string> refreshToken();
    /// Deletes the stored token; throws the store's error.
    Task<void> clearToken();
    /// Deletes the stored token after the backend refused it; failures are only logged.
    static void handleAuthRevoked();
    /// Deletes the stored token for the user's sign-out, trying the store twice. The session ends in this
    /// process either way (the token is no longer served); when the store kept the token, its error is
    /// returned so the caller can tell the user that the next launch may still be signed in.
    static std::optional<Error> signOut();
    /// Stores a text that is not a valid token, so the next call exercises the refresh (debug menu only).
    static void storeInvalidTokenForDebug();

    /// The process-wide token cache (TokenCache::shared()); throw KeychainError.
    static std::optional<std::string> readToken();
    static void storeToken(const std::string& token);
    static void deleteJWToken();

    // ---- signed-in user and sign-in page ----

    /// The user the stored token names; every field absent when there is none or it cannot be read.
    static UserInfo currentUserInfo();
    static std::optional<std::string> currentUserId();
    /// "https://<assets host>/avatars/<userId>.jpg"; the host of the release build for the release bundle
    /// identifier, the development host otherwise.
    static std::string avatarURL(std::string_view userId);
    static constexpr std::string_view kReleaseAssetsHost = "assets.quorvia.app";
    static constexpr std::string_view kDevelopmentAssetsHost = "assets.dev.quorvia.app";

    /// base + "/auth/authorize" with the query "status" (only when given), "client=mac",
    /// "version=<appVersion>" and "state" (only when given); nothing when that does not form a URL.
    static std::optional<std::string> loginPageURL(std::string_view base, std::optional<std::string> status,
                                                   std::optional<std::string> state = std::nullopt);
    /// How long a started sign-in waits for its link.
    static constexpr std::chrono::minutes kSignInLifetime{10};
    /// Starts a sign-in: a fresh one-time "state" is kept with the time it started (replacing any earlier
    /// sign-in), and the sign-in page below `base` that carries it is returned for the caller to open.
    /// Nothing when no URL can be formed; then nothing is pending.
    std::optional<std::string> beginSignIn(std::string_view base, std::optional<std::string> status);
    /// beginSignIn below the bundle's "website_endpoint", opened in the browser.
    void openLoginPage();
    /// Whether a sign-in this process started in the last kSignInLifetime waits for its link.
    bool signInPending() const;
    /// Whether a sign-in link with this "state" answers the pending sign-in, which it then ends: the link
    /// carries the pending sign-in's state (compared in constant time), or no state at all (the website
    /// need not echo it). Any other state, or no pending sign-in, is false and changes nothing.
    bool completePendingSignIn(std::string_view state);
    /// The value of the first query item named exactly `name`, or "" (no such item, or one without value).
    static std::string queryItemValue(std::string_view url, std::string_view name);
    /// Saves the workspace named by the link's "workspace_id" as the signed-in user's workspace, when the
    /// user's workspace list has it; throws the failure of the list call.
    Task<void> switchWorkspace(std::string url);

    // ---- token calls ----

    /// Exchanges the sign-in deep link's "token" (with its "user_id" and this machine's description) for a
    /// session token and stores it. A link without both items does nothing. A session token that does not
    /// name the link's user is not stored (invalidResponse). Throws NetworkError for a refusal, store and
    /// decoding errors, transport errors.
    Task<void> obtainJWTToken(std::string link);
    /// Asks the backend for a fresh session token in exchange for the stored one (never stores it).
    Task<std::string> fetchNewToken();

    // ---- recording and upload calls ----

    Task<Recording> createRecording(ProjectJson project);
    /// A presigned PUT URL for the part file; "meta" is sent only when both fragment values are given.
    Task<Part> createFragmentUpload(std::filesystem::path fileURL, std::string recordingId, std::string uuid,
                                    std::optional<double> fragmentStart,
                                    std::optional<double> fragmentDuration);
    Task<UploadPolicy> getUploadPolicy(std::string recordingId, std::string uuid);
    Task<void> notifyRecordingUploadComplete(std::string recordingId);
    Task<void> notifyUploadComplete(std::string recordingId, std::string partName, std::string key,
                                    std::map<std::string, std::string> metadata);

    // ---- workspace list and deletion ----

    /// Throw InvalidRequest, unlogged, without a session token.
    Task<WorkspaceContainer> fetchQuorviaWorkspaces();
    Task<void> deleteRecording(std::string recordingId);

private:
    enum class RecordingCallLog { general, badRequest, authenticationAndGeneral };

    std::shared_ptr<URLSessionProtocol> session() const;
    Task<std::optional<std::string>> readTokenOffStrand();
    Task<void> setValidToken(bool valid);
    Task<std::string> runRefresh();
    Task<std::string> requestNewToken();
    Task<void> exchangeSignInToken(std::string token, std::string userId);
    /// Steps 1 to 5 of a recording call: the stored token (or the logged refusal), the request, makeAPICall.
    Task<std::string> requireRecordingCallToken(const char* call);
    HttpRequest authorisedRequest(std::string url, std::string method, const std::string& token,
                                  bool noCache) const;
    static void logCallFailure(std::string_view call, std::exception_ptr failure, RecordingCallLog mode);
    /// Sends a call whose reply carries nothing: logs "<call> returned: <reply><replySuffix>", or logs the
    /// failure under `mode` and rethrows it.
    Task<void> sendLoggingReply(HttpRequest request, const char* call, RecordingCallLog mode,
                                const char* replySuffix);
    /// The workspace and delete calls' request: the stored token (InvalidRequest, unlogged, without one or
    /// with an invalid url) on a request without cache bypass.
    Task<HttpRequest> storedTokenRequest(std::string url, const char* method);

    std::unique_ptr<SerialExecutor> ownExecutor_;
    Executor& executor_;
    Executor& blockingExecutor_;
    bool isRefreshing_ = false;
    MachineInfo machineInfo_;
    std::optional<TaskHandle<std::string>> activeRefreshTokenTask_;
    Date lastRefreshAt_ = Date::distantPast();
    std::shared_ptr<URLSessionProtocol> injectedSession_;
    Clock* clock_;
    UserDefaults* defaults_;
    std::function<void(const std::string&)> openURL_;
    struct PendingSignIn {
        std::string state;
        Clock::ContinuousTime startedAt;
    };
    /// The pending sign-in, dropped once it is older than kSignInLifetime. Under signInMutex_.
    std::optional<PendingSignIn>& livePendingSignIn() const;

    mutable std::mutex signInMutex_;
    mutable std::optional<PendingSignIn> pendingSignIn_;
};

/// The signed-in user as the stored session token says (APIService::currentUserInfo).
class KeychainUserInfoProvider final : public UserInfoProvider {
public:
    UserInfo userInfo() const override;
};

} // namespace qv
