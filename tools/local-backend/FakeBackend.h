#pragma once

// A working stand-in for the backend REST service on 127.0.0.1, for API client, upload engine and app tests.
//
// Unscripted, it behaves like the real service: it exchanges browser sign-in tokens for session tokens (JWTs
// with the claims "userId" and "email"), refreshes them, checks the bearer token of every call, creates
// recordings, and issues AWS Signature V4 presigned PUT URLs and POST policies for the storage endpoint it is
// given (an S3Harness or a ScriptedStorage). Every reply uses the service's JSON member names.
//
// Tests can replace any reply per route (a queue of scripted replies, a permanent one, delays, dropped
// connections, requests held at a gate) and read the log of everything it received. Thread-safe.
//
// Statuses of the unscripted routes: 401 {"message"} for a missing, unknown, expired or revoked bearer token;
// 400 {"message"} for a malformed body; 404 for an unknown recording (or one of another user); 410 for a
// deleted one (see markRecordingGone); 403 for a sign-in token presented with another "user_id".

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local-backend/S3Signer.h"
#include "local-backend/ScriptedServer.h"

namespace qv::test {

struct BackendWorkspace {
    std::string id;
    std::string name;
    std::string safename;
    std::string description;
};

// What the fake knows of one recording.
struct BackendRecording {
    std::string id;
    std::string shareId;
    std::string workspaceId;
    std::string userId;
    std::optional<std::string> layoutId;
    nlohmann::json project;                      // the "project" member of the create request
    std::string keyPrefix;                       // storage keys of its parts start with this
    bool completed = false;                      // the completion call was made
    bool gone = false;                           // deleted; later calls about it answer 410
    std::vector<std::string> policyUuids;        // "uuid" of every upload-policy request
    std::vector<std::string> presignedParts;     // "part" of every part-URL request
    std::vector<nlohmann::json> uploadedReports; // bodies of the part-uploaded calls, with "part" added
};

class FakeBackend : public ScriptedServer {
public:
    enum class Route {
        TokenExchange,   // POST /api/v1/auth/token/exchange
        TokenRefresh,    // POST /api/v1/auth/token/refresh
        CreateRecording, // POST /api/v1/recordings/create
        Part,            // PUT /api/v1/recordings/<id>/part
        UploadPolicy,    // POST /api/v1/recordings/<id>/upload-policy
        Completed,       // POST /api/v1/recordings/<id>/completed
        PartUploaded,    // POST /api/v1/recordings/<id>/parts/<part>/uploaded
        Workspaces,      // GET /api/v1/workspaces
        DeleteRecording, // DELETE /api/v1/recordings/<id>
    };
    // The route's name in the request log ("token-exchange", "upload-policy", ...).
    static std::string routeName(Route route);

    struct Options {
        // Base URL of the storage that policies and presigned URLs point at ("http://127.0.0.1:<port>").
        std::string storageEndpoint;
        std::string bucket = "quorvia-test";
        // s3rver's built-in account; any key works with ScriptedStorage.
        S3Credentials credentials{"S3RVER", "S3RVER"};
        std::chrono::seconds policyLifetime{3600};
        std::chrono::seconds presignedUrlLifetime{3600};
        // Wall clock for signing dates and expiries; the system clock when empty.
        std::function<std::chrono::system_clock::time_point()> now;
        // The loopback port to serve on; a free one when 0.
        int port = 0;
        // Told of every recording whose completion call succeeded, after the reply is decided and outside
        // the fake's lock (on a server thread).
        std::function<void(const BackendRecording&)> onCompleted;
        // Told the user id of every successful sign-in token exchange, likewise outside the lock.
        std::function<void(const std::string&)> onSignedIn;
        // Honour a session token this fake signed in an earlier run, as a backend that keeps its sessions
        // does: the local backend is started afresh with every run of the app.
        bool honourEarlierSessions = false;
    };

    FakeBackend();
    // Policies and presigned URLs point at the storage endpoint, e.g. S3Harness::endpoint().
    explicit FakeBackend(std::string storageEndpoint);
    explicit FakeBackend(Options options);
    ~FakeBackend() override;

    // The "api_endpoint" value for the app: endpoint(), no trailing slash.
    std::string apiEndpoint() const { return endpoint(); }
    /// The information dictionary of a release build of the app that talks to this backend.
    nlohmann::json appBundleInfo() const;

    // Scripting and the log by route (the string forms of ScriptedServer stay available).
    using ScriptedServer::activeRequests;
    using ScriptedServer::clearScripts;
    using ScriptedServer::lastRequest;
    using ScriptedServer::peakActiveRequests;
    using ScriptedServer::requestCount;
    using ScriptedServer::requests;
    using ScriptedServer::script;
    using ScriptedServer::scriptAlways;
    using ScriptedServer::setGate;
    using ScriptedServer::waitForRequests;
    void script(Route route, Reply reply) { script(routeName(route), std::move(reply)); }
    void scriptAlways(Route route, Reply reply) { scriptAlways(routeName(route), std::move(reply)); }
    void clearScripts(Route route) { clearScripts(routeName(route)); }
    void setGate(Route route, std::shared_ptr<HoldGate> gate) { setGate(routeName(route), std::move(gate)); }
    std::vector<RecordedRequest> requests(Route route) const { return requests(routeName(route)); }
    std::size_t requestCount(Route route) const { return requestCount(routeName(route)); }
    RecordedRequest lastRequest(Route route) const { return lastRequest(routeName(route)); }
    bool waitForRequests(Route route, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitForRequests(routeName(route), count, timeout);
    }
    std::size_t activeRequests(Route route) const { return activeRequests(routeName(route)); }
    std::size_t peakActiveRequests(Route route) const { return peakActiveRequests(routeName(route)); }

    // ---- accounts and tokens ----
    // A single-use browser sign-in token for the user, as the website would put in the "auth" deep link.
    std::string issueSignInToken(const std::string& userId, const std::string& email = "");
    // A session token for the user, as if signed in before. The "email" claim is left out when email is
    // empty.
    std::string issueSessionToken(const std::string& userId, const std::string& email = "");
    // The newest session token issued (by the exchange, a refresh or issueSessionToken); "" when none.
    std::string latestSessionToken() const;
    // Authorised calls answer 401 for the token; the refresh still accepts it (an expired session).
    void expireToken(const std::string& token);
    // Every call answers 401 for the token, the refresh too (a revoked session).
    void revokeToken(const std::string& token);
    void revokeAllTokens();
    // The claims of a session token this fake issued (no signature check).
    static nlohmann::json tokenClaims(const std::string& token);

    // ---- workspaces and recordings ----
    // Replaces the workspace list (one workspace "ws-personal" at start). A create request naming another
    // workspace answers 400; one naming none goes into the first workspace.
    void setWorkspaces(std::vector<BackendWorkspace> workspaces);
    std::vector<BackendWorkspace> workspaces() const;
    std::vector<BackendRecording> recordings() const;
    std::optional<BackendRecording> recording(const std::string& id) const;
    // Marks a recording completed as its completion call does (onCompleted runs once, on this thread);
    // false when it is unknown, gone or already completed.
    bool markCompleted(const std::string& id);
    // A recording of the user as if created earlier; returns its id.
    std::string addRecording(const std::string& userId, nlohmann::json project = nlohmann::json::object());
    // Deletes the recording on the backend's side: later calls about it answer 410.
    void markRecordingGone(const std::string& id);

    // ---- storage ----
    void setStorageEndpoint(std::string endpoint);
    std::string storageEndpoint() const;
    const std::string& bucket() const { return options_.bucket; }
    void setPolicyLifetime(std::chrono::seconds lifetime);
    // The key prefix of a recording's parts: "recordings/<id>/".
    static std::string keyPrefixFor(const std::string& recordingId);

private:
    struct Session {
        std::string userId;
        std::string email;
        bool expired = false;
        bool revoked = false;
    };
    struct SignIn {
        std::string userId;
        std::string email;
    };

    std::chrono::system_clock::time_point now() const;
    BackendRecording& addRecordingLocked(const std::string& userId, nlohmann::json project);
    std::string newSessionTokenLocked(const std::string& userId, const std::string& email);
    // The session of the request's bearer token, or the 401 reply.
    std::optional<Session> sessionOf(const RecordedRequest& req, bool allowExpired) const;
    // A session token signed by this fake in an earlier run, read from its claims.
    static std::optional<Session> earlierSession(const std::string& token);
    // The caller's live recording of the path, or the 401/404/410 reply.
    BackendRecording* recordingFor(const RecordedRequest& req, std::optional<Reply>& error);

    Reply tokenExchange(const RecordedRequest& req);
    // The exchange under the lock; sets signedInUser when it succeeds.
    Reply tokenExchangeLocked(const RecordedRequest& req, std::string& signedInUser);
    Reply tokenRefresh(const RecordedRequest& req);
    Reply createRecording(const RecordedRequest& req);
    Reply partUrl(const RecordedRequest& req);
    Reply uploadPolicy(const RecordedRequest& req);
    Reply completed(const RecordedRequest& req);
    Reply partUploaded(const RecordedRequest& req);
    Reply listWorkspaces(const RecordedRequest& req);
    Reply deleteRecording(const RecordedRequest& req);

    Options options_;
    S3Signer signer_;

    mutable std::mutex stateMutex_;
    std::map<std::string, Session> sessions_;
    std::map<std::string, SignIn> signIns_;
    std::string latestSessionToken_;
    std::vector<BackendWorkspace> workspaces_;
    std::map<std::string, BackendRecording> recordings_;
    std::vector<std::string> recordingOrder_;
    std::size_t nextToken_ = 1;
};

} // namespace qv::test
