/*
 * Serves a small REST API on loopback from in-memory maps of sign-in tokens, sessions, workspaces
 * and recordings. The constructor binds each URL pattern to a handler and then starts the server.
 * A typical handler takes stateMutex_, resolves the bearer token and, for recording routes, the
 * recording in the path, checks the JSON body, changes state and answers. Tests use the public
 * methods to seed or inspect the same state from their own threads. Helpers that touch the maps
 * without locking, such as sessionOf and those ending in Locked, expect the caller to hold the
 * mutex, which is not recursive.
 */
#include "local-backend/FakeBackend.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace qv::test {

namespace {

// Signs the fake's session tokens. Clients never verify them; the signature only makes them look real.
constexpr std::string_view kTokenSigningKey = "quorvia-fake-backend-token-key";

Reply message(int status, const std::string& text) {
    return Reply::json(status, {{"message", text}});
}

// The engine is thread-local and seeded once per thread, so test and server threads can draw from
// it without a lock.
std::string randomHex(std::size_t bytes) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::string raw;
    for (std::size_t i = 0; i < bytes; ++i)
        raw += static_cast<char>(engine() & 0xFF);
    return toHex(raw);
}

// Zero-pads to at least six digits, so 1 gives "000001" and 1234567 keeps its seven digits.
std::string padded(std::size_t n) {
    char buffer[16];
    std::snprintf(buffer, sizeof(buffer), "%06zu", n);
    return buffer;
}

// The body as a JSON object, or nothing when it is not one.
std::optional<nlohmann::json> jsonObject(const RecordedRequest& req) {
    // The third argument turns off exceptions: malformed JSON comes back as a discarded value,
    // which lets handlers answer 400 instead of throwing. Valid JSON of another kind, such as an
    // array, is refused as well.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

// The contains check has to come first, because operator[] on a const JSON object requires the key
// to exist. It is also false for a value that is not an object.
bool isString(const nlohmann::json& object, const char* key) {
    return object.contains(key) && object[key].is_string();
}

} // namespace

// The constructor registers handlers under these strings and the Route overloads of script,
// setGate, requests and the rest look them up, so both sides must go through this function to
// meet. With no default case, a compiler can warn about an enumerator left out of the switch.
std::string FakeBackend::routeName(Route route) {
    switch (route) {
    case Route::TokenExchange:
        return "token-exchange";
    case Route::TokenRefresh:
        return "token-refresh";
    case Route::CreateRecording:
        return "create-recording";
    case Route::Part:
        return "part";
    case Route::UploadPolicy:
        return "upload-policy";
    case Route::Completed:
        return "completed";
    case Route::PartUploaded:
        return "part-uploaded";
    case Route::Workspaces:
        return "workspaces";
    case Route::DeleteRecording:
        return "delete-recording";
    }
    return "unknown";
}

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

// The lambda builds the Options inside the initialiser list, since a delegating constructor has no
// earlier place to set a single field.
FakeBackend::FakeBackend(std::string storageEndpoint)
    : FakeBackend([&] {
          Options options;
          options.storageEndpoint = std::move(storageEndpoint);
          return options;
      }()) {}

// The parameter is already moved from when signer_ is built, so the credentials are read from the
// member. That relies on options_ being declared before signer_.
FakeBackend::FakeBackend(Options options) : options_(std::move(options)), signer_(options_.credentials) {
    workspaces_.push_back({"ws-personal", "Personal", "personal", "Your own recordings"});

    // Captures one non-empty path segment. Handlers read the captures in order from pathParams:
    // index 0 is the recording id, index 1 the part in the part-uploaded route.
    const std::string id = "([^/]+)";
    // Turns a member function into a callable for addRoute. It captures this, so the handlers are
    // usable only while the object lives.
    auto bind = [this](Reply (FakeBackend::*fn)(const RecordedRequest&)) {
        return [this, fn](const RecordedRequest& req) {
            return (this->*fn)(req);
        };
    };
    addRoute("POST", "/api/v1/auth/token/exchange", routeName(Route::TokenExchange),
             bind(&FakeBackend::tokenExchange));
    addRoute("POST", "/api/v1/auth/token/refresh", routeName(Route::TokenRefresh),
             bind(&FakeBackend::tokenRefresh));
    addRoute("POST", "/api/v1/recordings/create", routeName(Route::CreateRecording),
             bind(&FakeBackend::createRecording));
    addRoute("PUT", "/api/v1/recordings/" + id + "/part", routeName(Route::Part),
             bind(&FakeBackend::partUrl));
    addRoute("POST", "/api/v1/recordings/" + id + "/upload-policy", routeName(Route::UploadPolicy),
             bind(&FakeBackend::uploadPolicy));
    addRoute("POST", "/api/v1/recordings/" + id + "/completed", routeName(Route::Completed),
             bind(&FakeBackend::completed));
    addRoute("POST", "/api/v1/recordings/" + id + "/parts/" + id + "/uploaded",
             routeName(Route::PartUploaded), bind(&FakeBackend::partUploaded));
    addRoute("GET", "/api/v1/workspaces", routeName(Route::Workspaces), bind(&FakeBackend::listWorkspaces));
    addRoute("DELETE", "/api/v1/recordings/" + id, routeName(Route::DeleteRecording),
             bind(&FakeBackend::deleteRecording));
    // Comes last, so that the routes and the first workspace are in place before a request can
    // arrive.
    start(options_.port);
}

// The handlers use members of this class, which are already destroyed when the base destructor
// runs, so serving has to end here.
FakeBackend::~FakeBackend() {
    stop();
}

std::chrono::system_clock::time_point FakeBackend::now() const {
    return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// ---- accounts and tokens ----

std::string FakeBackend::newSessionTokenLocked(const std::string& userId, const std::string& email) {
    // Builds a JWT and registers it as a live session; the caller holds stateMutex_. The counter
    // in "jti" ("tok000001", "tok000002") keeps two tokens apart when the same user gets both
    // within one second. Without it they would be equal strings and share one entry in sessions_.
    auto issuedAt = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    nlohmann::json claims = {{"userId", userId},
                             {"iat", issuedAt},
                             {"exp", issuedAt + 3600},
                             {"jti", "tok" + padded(nextToken_++)}};
    if (!email.empty())
        claims["email"] = email;
    const std::string header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload = base64UrlEncode(claims.dump());
    // The signature covers the two encoded parts joined by a dot. earlierSession recomputes it
    // over exactly that text, so the two must change together.
    const std::string signature = base64UrlEncode(hmacSha256(kTokenSigningKey, header + "." + payload));
    std::string token = header + "." + payload + "." + signature;
    sessions_[token] = Session{userId, email};
    latestSessionToken_ = token;
    return token;
}

// The token stays in signIns_ until a successful exchange erases it.
std::string FakeBackend::issueSignInToken(const std::string& userId, const std::string& email) {
    std::lock_guard lock(stateMutex_);
    std::string token = "signin-" + randomHex(16);
    signIns_[token] = SignIn{userId, email};
    return token;
}

std::string FakeBackend::issueSessionToken(const std::string& userId, const std::string& email) {
    std::lock_guard lock(stateMutex_);
    return newSessionTokenLocked(userId, email);
}

std::string FakeBackend::latestSessionToken() const {
    std::lock_guard lock(stateMutex_);
    return latestSessionToken_;
}

// Sets a flag and keeps the entry. The "exp" claim plays no part in whether a call is accepted;
// sessionOf looks at this flag. An unknown token is ignored.
void FakeBackend::expireToken(const std::string& token) {
    std::lock_guard lock(stateMutex_);
    if (auto it = sessions_.find(token); it != sessions_.end())
        it->second.expired = true;
}

// The entry must stay in the map: with honourEarlierSessions on, a token missing from sessions_ is
// judged by its signature alone, so an erased one would be accepted again.
void FakeBackend::revokeToken(const std::string& token) {
    std::lock_guard lock(stateMutex_);
    if (auto it = sessions_.find(token); it != sessions_.end())
        it->second.revoked = true;
}

void FakeBackend::revokeAllTokens() {
    std::lock_guard lock(stateMutex_);
    for (auto& [token, session] : sessions_)
        session.revoked = true;
}

// Takes the text between the first two dots and throws std::invalid_argument when there are fewer
// than two. Bad JSON in the payload throws as well.
nlohmann::json FakeBackend::tokenClaims(const std::string& token) {
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos)
        throw std::invalid_argument("not a JWT");
    std::string payload = token.substr(first + 1, second - first - 1);
    // Maps the URL-safe alphabet back to standard base64 and restores the padding that JWTs omit:
    // a payload of 10 characters gets two "=" to reach 12.
    std::replace(payload.begin(), payload.end(), '-', '+');
    std::replace(payload.begin(), payload.end(), '_', '/');
    while (payload.size() % 4 != 0)
        payload += '=';
    return nlohmann::json::parse(base64Decode(payload));
}

// The caller holds stateMutex_. Returns a copy, so changing the result does not alter the stored
// session. Only the refresh passes allowExpired; a revoked session is refused either way.
std::optional<FakeBackend::Session> FakeBackend::sessionOf(const RecordedRequest& req,
                                                           bool allowExpired) const {
    const std::string authorization = req.header("Authorization");
    const std::string prefix = "Bearer ";
    // Searching backwards from position 0 can match only at the start, which makes this a
    // case-sensitive prefix test.
    if (authorization.rfind(prefix, 0) != 0)
        return std::nullopt;
    const std::string token = authorization.substr(prefix.size());
    auto it = sessions_.find(token);
    if (it == sessions_.end())
        return options_.honourEarlierSessions ? earlierSession(token) : std::nullopt;
    if (it->second.revoked || (it->second.expired && !allowExpired))
        return std::nullopt;
    return it->second;
}

// Reads no instance state, so it works for a token that sessions_ has never held. The session is
// returned but not stored; a refresh made with it issues a new token that is.
std::optional<FakeBackend::Session> FakeBackend::earlierSession(const std::string& token) {
    const auto last = token.rfind('.');
    // The first and last dot coincide when there is just one, so at least two are needed. For
    // "a.b.c" the signed text is "a.b" and the signature "c".
    if (last == std::string::npos || token.find('.') == last)
        return std::nullopt;
    const std::string expected = base64UrlEncode(hmacSha256(kTokenSigningKey, token.substr(0, last)));
    if (token.substr(last + 1) != expected)
        return std::nullopt;
    // Decoding may throw, and so does at() when "userId" is missing; either way the token counts
    // as unknown. A missing "email" is normal, since it is left out for users without one, and
    // reads as empty.
    try {
        const nlohmann::json claims = tokenClaims(token);
        return Session{claims.at("userId").get<std::string>(), claims.value("email", std::string())};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- workspaces and recordings ----

void FakeBackend::setWorkspaces(std::vector<BackendWorkspace> workspaces) {
    // Recordings made earlier keep the workspace id they were given, even if the new list lacks
    // it.
    std::lock_guard lock(stateMutex_);
    workspaces_ = std::move(workspaces);
}

std::vector<BackendWorkspace> FakeBackend::workspaces() const {
    std::lock_guard lock(stateMutex_);
    return workspaces_;
}

// Copies in creation order, which recordingOrder_ keeps because the map is sorted by random id.
// The lookup by at() cannot fail: both containers are filled together and deleting a recording
// only sets its gone flag.
std::vector<BackendRecording> FakeBackend::recordings() const {
    std::lock_guard lock(stateMutex_);
    std::vector<BackendRecording> out;
    for (const auto& id : recordingOrder_)
        out.push_back(recordings_.at(id));
    return out;
}

std::optional<BackendRecording> FakeBackend::recording(const std::string& id) const {
    std::lock_guard lock(stateMutex_);
    auto it = recordings_.find(id);
    if (it == recordings_.end())
        return std::nullopt;
    return it->second;
}

std::string FakeBackend::addRecording(const std::string& userId, nlohmann::json project) {
    std::lock_guard lock(stateMutex_);
    return addRecordingLocked(userId, std::move(project)).id;
}

// The caller holds stateMutex_ and may go on editing the recording through the returned reference,
// which later insertions into the std::map leave valid.
BackendRecording& FakeBackend::addRecordingLocked(const std::string& userId, nlohmann::json project) {
    BackendRecording recording;
    // Unique across instances too: several fakes may share one storage server.
    do {
        // The loop rules out a clash within this instance; between instances the random digits
        // alone keep ids apart.
        recording.id = "rec" + randomHex(6);
    } while (recordings_.count(recording.id));
    recording.shareId = "shr" + randomHex(6);
    // The default is the first workspace, or an empty id when the list is empty. createRecording
    // overwrites it when the request names one.
    recording.workspaceId = workspaces_.empty() ? "" : workspaces_.front().id;
    recording.userId = userId;
    recording.project = std::move(project);
    recording.keyPrefix = keyPrefixFor(recording.id);
    // The id must be copied here, before the next statement moves the recording into the map.
    recordingOrder_.push_back(recording.id);
    return recordings_[recording.id] = std::move(recording);
}

void FakeBackend::markRecordingGone(const std::string& id) {
    std::lock_guard lock(stateMutex_);
    if (auto it = recordings_.find(id); it != recordings_.end())
        it->second.gone = true;
}

nlohmann::json FakeBackend::appBundleInfo() const {
    return {{"CFBundleIdentifier", "build.tarsel.quorvia"},
            {"CFBundleShortVersionString", "1.0"},
            {"api_endpoint", apiEndpoint()},
            {"website_endpoint", "http://127.0.0.1:9"}};
}

// Either returns a recording or fills error, so handlers may dereference error exactly when they
// get null. The caller holds stateMutex_ for as long as it uses the pointer. Ownership is checked
// before deletion: another user's deleted recording answers 404, and 410 is seen by its owner
// alone.
BackendRecording* FakeBackend::recordingFor(const RecordedRequest& req, std::optional<Reply>& error) {
    const auto session = sessionOf(req, false);
    if (!session) {
        error = message(401, "Unauthorized");
        return nullptr;
    }
    auto it = recordings_.find(req.pathParams.at(0));
    if (it == recordings_.end() || it->second.userId != session->userId) {
        error = message(404, "Recording not found");
        return nullptr;
    }
    if (it->second.gone) {
        error = message(410, "Recording has been deleted");
        return nullptr;
    }
    return &it->second;
}

// ---- storage ----

void FakeBackend::setStorageEndpoint(std::string endpoint) {
    std::lock_guard lock(stateMutex_);
    options_.storageEndpoint = std::move(endpoint);
}

std::string FakeBackend::storageEndpoint() const {
    std::lock_guard lock(stateMutex_);
    return options_.storageEndpoint;
}

void FakeBackend::setPolicyLifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(stateMutex_);
    options_.policyLifetime = lifetime;
}

std::string FakeBackend::keyPrefixFor(const std::string& recordingId) {
    return "recordings/" + recordingId + "/";
}

// ---- routes ----

Reply FakeBackend::tokenExchange(const RecordedRequest& req) {
    // The inner call releases the mutex on return, so onSignedIn may call public methods such as
    // addRecording without deadlocking. A non-empty userId is the sign of success.
    std::string userId;
    Reply reply = tokenExchangeLocked(req, userId);
    if (!userId.empty() && options_.onSignedIn)
        options_.onSignedIn(userId);
    return reply;
}

Reply FakeBackend::tokenExchangeLocked(const RecordedRequest& req, std::string& signedInUser) {
    std::lock_guard lock(stateMutex_);
    const std::string authorization = req.header("Authorization");
    const std::string prefix = "Bearer ";
    // The end iterator stands both for a missing "Bearer " prefix and for an unknown token, so one
    // check answers 401 for the two.
    auto signIn = authorization.rfind(prefix, 0) == 0 ? signIns_.find(authorization.substr(prefix.size()))
                                                      : signIns_.end();
    if (signIn == signIns_.end())
        return message(401, "Invalid sign-in token");
    auto body = jsonObject(req);
    if (!body || !isString(*body, "user_id") || !isString(*body, "client_id") ||
        !isString(*body, "client_description"))
        return message(400, "Expected user_id, client_id and client_description");
    // The checks up to here leave the sign-in token in place, so a client refused with 400 or 403
    // can try again with it.
    if ((*body)["user_id"].get<std::string>() != signIn->second.userId)
        return message(403, "Sign-in token belongs to another user");
    // Copied because erasing the entry invalidates the iterator, while the new session still needs
    // the account.
    SignIn account = signIn->second;
    signIns_.erase(signIn);
    signedInUser = account.userId;
    return Reply::json(200, {{"token", newSessionTokenLocked(account.userId, account.email)}});
}

// Client headers are checked before the token, so a request lacking both gets 400. The old session
// is left as it was, and the old token keeps working unless it was expired or revoked.
Reply FakeBackend::tokenRefresh(const RecordedRequest& req) {
    std::lock_guard lock(stateMutex_);
    if (req.header("x-client-name").empty() || req.header("x-client-version").empty())
        return message(400, "Missing client headers");
    auto session = sessionOf(req, /*allowExpired=*/true);
    if (!session)
        return message(401, "Unauthorized");
    return Reply::json(200, {{"token", newSessionTokenLocked(session->userId, session->email)}});
}

Reply FakeBackend::createRecording(const RecordedRequest& req) {
    std::lock_guard lock(stateMutex_);
    auto session = sessionOf(req, false);
    if (!session)
        return message(401, "Unauthorized");
    auto body = jsonObject(req);
    // All checks run before addRecordingLocked, so a refused request leaves no recording behind.
    if (!body || !body->contains("project") || !(*body)["project"].is_object())
        return message(400, "Expected a project object");
    if (body->contains("layout_id") && !(*body)["layout_id"].is_string())
        return message(400, "layout_id must be a string");
    if (body->contains("workspace_id")) {
        const auto& workspaceId = (*body)["workspace_id"];
        // The type test must precede the search, since get<std::string>() throws on a JSON value
        // that is not a string.
        bool known = workspaceId.is_string() &&
                     std::any_of(workspaces_.begin(), workspaces_.end(), [&](const BackendWorkspace& w) {
                         return w.id == workspaceId.get<std::string>();
                     });
        if (!known)
            return message(400, "Unknown workspace");
    }

    auto& recording = addRecordingLocked(session->userId, (*body)["project"]);
    if (body->contains("workspace_id"))
        recording.workspaceId = (*body)["workspace_id"].get<std::string>();
    if (body->contains("layout_id"))
        recording.layoutId = (*body)["layout_id"].get<std::string>();
    return Reply::json(200, {{"recording", {{"id", recording.id}, {"share_id", recording.shareId}}},
                             {"workspace_id", recording.workspaceId}});
}

Reply FakeBackend::partUrl(const RecordedRequest& req) {
    std::lock_guard lock(stateMutex_);
    std::optional<Reply> error;
    auto* recording = recordingFor(req, error);
    if (!recording)
        return *error;
    auto body = jsonObject(req);
    if (!body || !isString(*body, "part") || !isString(*body, "uuid"))
        return message(400, "Expected part and uuid");
    const std::string part = (*body)["part"];
    // A slash would place the object deeper than directly under the recording's key prefix.
    if (part.empty() || part.find('/') != std::string::npos)
        return message(400, "part must be a file name");
    // The part name is always handed to the signer. The fragment values join it only when the
    // request has "meta", and then both must be strings.
    std::map<std::string, std::string> metadata = {{"x-amz-meta-part-name", part}};
    if (body->contains("meta")) {
        const auto& meta = (*body)["meta"];
        if (!meta.is_object() || !isString(meta, "fragment-start") || !isString(meta, "fragment-duration"))
            return message(400, "meta must hold fragment-start and fragment-duration as strings");
        metadata["x-amz-meta-fragment-start"] = meta["fragment-start"];
        metadata["x-amz-meta-fragment-duration"] = meta["fragment-duration"];
    }
    // Checked before the part is noted, so presignedParts lists no part whose request ended in
    // this 500.
    if (options_.storageEndpoint.empty())
        return message(500, "FakeBackend has no storage endpoint");
    recording->presignedParts.push_back(part);
    // The bucket is the first path segment: part "a.mp4" of recording "rec12" gives
    // "/quorvia-test/recordings/rec12/a.mp4" with the default bucket.
    const std::string path = "/" + options_.bucket + "/" + percentEncodePath(recording->keyPrefix + part);
    return Reply::json(200, {{"put_url", signer_.presignUrl("PUT", options_.storageEndpoint, path, metadata,
                                                            now(), options_.presignedUrlLifetime)}});
}

// Grants uploads for the recording's whole key prefix, where partUrl signs one object at a time.
Reply FakeBackend::uploadPolicy(const RecordedRequest& req) {
    std::lock_guard lock(stateMutex_);
    std::optional<Reply> error;
    auto* recording = recordingFor(req, error);
    if (!recording)
        return *error;
    auto body = jsonObject(req);
    if (!body || !isString(*body, "uuid"))
        return message(400, "Expected uuid");
    if (options_.storageEndpoint.empty())
        return message(500, "FakeBackend has no storage endpoint");
    const std::string uuid = (*body)["uuid"];
    recording->policyUuids.push_back(uuid);
    // The clock is read once, so the policy and the "expires_at" of the reply name the same
    // moment. With the default lifetime of 3600 seconds, signing at 12:00:00 gives 13:00:00.
    const auto signedAt = now();
    const auto expiresAt = signedAt + options_.policyLifetime;
    auto policy = signer_.postPolicy(options_.bucket, recording->keyPrefix, signedAt, expiresAt);
    return Reply::json(
        200,
        {{"policy", {{"url", options_.storageEndpoint + "/" + options_.bucket}, {"fields", policy.fields}}},
         {"prefix", recording->keyPrefix},
         {"uuid", uuid},
         {"expires_at", iso8601Millis(expiresAt)}});
}

// Sets the flag and copies the recording under the lock, then calls onCompleted with the copy
// after releasing it, so the callback may use the fake's public methods.
Reply FakeBackend::completed(const RecordedRequest& req) {
    BackendRecording done;
    {
        std::lock_guard lock(stateMutex_);
        std::optional<Reply> error;
        auto* recording = recordingFor(req, error);
        if (!recording)
            return *error;
        // A repeated completion gets the same 200 but no second callback. As the flag is tested
        // and set under one lock, two simultaneous calls cannot both pass.
        if (recording->completed)
            return message(200, "Recording completed");
        recording->completed = true;
        done = *recording;
    }
    if (options_.onCompleted)
        options_.onCompleted(done);
    return message(200, "Recording completed");
}

// Shares the completed flag with the HTTP route, so onCompleted runs once whichever comes first.
// No session is needed here.
bool FakeBackend::markCompleted(const std::string& id) {
    BackendRecording done;
    {
        std::lock_guard lock(stateMutex_);
        auto it = recordings_.find(id);
        if (it == recordings_.end() || it->second.gone || it->second.completed)
            return false;
        it->second.completed = true;
        done = it->second;
    }
    if (options_.onCompleted)
        options_.onCompleted(done);
    return true;
}

Reply FakeBackend::partUploaded(const RecordedRequest& req) {
    std::lock_guard lock(stateMutex_);
    std::optional<Reply> error;
    auto* recording = recordingFor(req, error);
    if (!recording)
        return *error;
    auto body = jsonObject(req);
    if (!body || !isString(*body, "key") || !body->contains("metadata") || !(*body)["metadata"].is_object())
        return message(400, "Expected key and metadata");
    nlohmann::json report = *body;
    // The part name from the URL replaces any "part" the body carried. Repeated reports for a part
    // are each appended.
    report["part"] = req.pathParams.at(1);
    recording->uploadedReports.push_back(report);
    return message(200, "Part recorded");
}

Reply FakeBackend::listWorkspaces(const RecordedRequest& req) {
    std::lock_guard lock(stateMutex_);
    if (!sessionOf(req, false))
        return message(401, "Unauthorized");
    // Starts as an explicit array so that an empty workspace list is sent as [] and not as null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& w : workspaces_)
        list.push_back(
            {{"id", w.id}, {"name", w.name}, {"safename", w.safename}, {"description", w.description}});
    return Reply::json(200, {{"workspaces", list}});
}

Reply FakeBackend::deleteRecording(const RecordedRequest& req) {
    std::lock_guard lock(stateMutex_);
    std::optional<Reply> error;
    auto* recording = recordingFor(req, error);
    if (!recording)
        return *error;
    // The entry stays in the map, which is what lets later calls, a second delete included, answer
    // 410 instead of 404.
    recording->gone = true;
    return message(200, "Recording deleted");
}

} // namespace qv::test
