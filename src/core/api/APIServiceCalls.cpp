// The recording, upload, workspace and delete calls.

#include "core/api/APIService.h"

#include "core/api/APIServiceSupport.h"
#include "core/api/URLText.h"
#include "platform/async/Hop.h"

namespace qv {

using api_detail::logger;

namespace {

template <class T> T decodeBody(const Bytes& body) {
    return json::as<T>(api_detail::parseBody(body));
}

// "/api/v1/recordings/<id>" with the id as one path segment: an id holding "/", "?", "#" or ".." cannot
// change which resource the bearer token is sent to.
std::string recordingPath(std::string_view recordingId) {
    return "/api/v1/recordings/" + percentEncodeComponent(recordingId);
}

} // namespace

void APIService::logCallFailure(std::string_view call, std::exception_ptr failure, RecordingCallLog mode) {
    const auto view = viewError(failure);
    const std::string prefix = "[ApiProvider] " + std::string(call) + " ";
    if (view.domain == kHttpErrorDomain && (view.code == 401 || view.code == 403)) {
        logger().error(prefix + "FAILED TO AUTHENTICATE " + view.description);
        if (mode == RecordingCallLog::authenticationAndGeneral) {
            logger().error(prefix + view.description);
        }
        return;
    }
    if (mode == RecordingCallLog::badRequest && view.code == 400) {
        logger().error(prefix + "BAD REQUEST " + view.description);
        return;
    }
    logger().error(prefix + view.description);
}

Task<std::string> APIService::requireRecordingCallToken(const char* call) {
    std::exception_ptr failure;
    try {
        auto token = co_await readTokenOffStrand();
        if (token && !token->empty()) {
            co_return *token;
        }
        throw KeychainError::itemNotFound();
    } catch (...) {
        failure = std::current_exception();
    }
    logger().log("[ApiProvider] " + std::string(call) + ": no auth token, refusing request " +
                 viewError(failure).description);
    std::rethrow_exception(failure);
}

Task<void> APIService::sendLoggingReply(HttpRequest request, const char* call, RecordingCallLog mode,
                                        const char* replySuffix) {
    std::exception_ptr failure;
    try {
        Bytes reply = co_await makeAPICall(request);
        logger().log("[ApiProvider] " + std::string(call) +
                     " returned: " + api_detail::loggedReply(responseText(reply), false) + replySuffix);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    logCallFailure(call, failure, mode);
    std::rethrow_exception(failure);
}

// ---- recording and upload calls ----

Task<Recording> APIService::createRecording(ProjectJson project) {
    co_await hop(executor_);
    const std::string token = co_await requireRecordingCallToken("createRecording");
    const std::string url = api_detail::apiURL("/api/v1/recordings/create");
    if (!isValidURL(url)) {
        logger().log("[ApiProvider] Undefined URL, should be create recording");
        throw URLError::make(URLError::badURL);
    }
    logger().log("[ApiProvider] " + url);

    Project body{project, project.layoutID, project.workspaceId};
    Json encoded = body;
    HttpRequest request = authorisedRequest(url, "POST", token, true);
    request.body = toBytes(json::dump(encoded));

    std::exception_ptr failure;
    try {
        Bytes reply = co_await makeAPICall(request);
        co_return decodeBody<Recording>(reply);
    } catch (...) {
        failure = std::current_exception();
    }
    logCallFailure("createRecording", failure, RecordingCallLog::badRequest);
    std::rethrow_exception(failure);
}

Task<Part> APIService::createFragmentUpload(std::filesystem::path fileURL, std::string recordingId,
                                            std::string uuid, std::optional<double> fragmentStart,
                                            std::optional<double> fragmentDuration) {
    co_await hop(executor_);
    const std::string token = co_await requireRecordingCallToken("createFragmentUpload");
    const std::string url = api_detail::apiURL(recordingPath(recordingId) + "/part");
    if (!isValidURL(url)) {
        logger().log("[ApiProvider] Undefined URL, should be part");
        throw URLError::make(URLError::badURL);
    }
    logger().log("[ApiProvider] " + url);

    Json body = Json::object();
    body["part"] = fileURL.filename().string();
    body["uuid"] = uuid;
    if (fragmentStart && fragmentDuration) {
        body["meta"] = Json{{"fragment-start", json::swiftDoubleText(*fragmentStart)},
                            {"fragment-duration", json::swiftDoubleText(*fragmentDuration)}};
    }
    HttpRequest request = authorisedRequest(url, "PUT", token, true);
    request.body = toBytes(json::dump(body));

    std::exception_ptr failure;
    try {
        Bytes reply = co_await makeAPICall(request);
        // The reply's put_url is a presigned credential: its query never reaches the log.
        logger().log("[ApiProvider] createFragmentUpload returned: " +
                     api_detail::loggedReply(responseText(reply), true) + " ");
        co_return decodeBody<Part>(reply);
    } catch (...) {
        failure = std::current_exception();
    }
    logCallFailure("createFragmentUpload", failure, RecordingCallLog::general);
    std::rethrow_exception(failure);
}

Task<UploadPolicy> APIService::getUploadPolicy(std::string recordingId, std::string uuid) {
    co_await hop(executor_);
    const std::string token = co_await requireRecordingCallToken("getUploadPolicy");
    const std::string url = api_detail::apiURL(recordingPath(recordingId) + "/upload-policy");
    if (!isValidURL(url)) {
        throw URLError::make(URLError::badURL);
    }

    Json body = Json::object();
    body["uuid"] = uuid;
    HttpRequest request = authorisedRequest(url, "POST", token, true);
    request.body = toBytes(json::dump(body));

    std::exception_ptr failure;
    try {
        Bytes reply = co_await makeAPICall(request);
        co_return decodeUploadPolicy(
            std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
    } catch (...) {
        failure = std::current_exception();
    }
    logCallFailure("getUploadPolicy", failure, RecordingCallLog::general);
    std::rethrow_exception(failure);
}

Task<void> APIService::notifyUploadComplete(std::string recordingId, std::string partName, std::string key,
                                            std::map<std::string, std::string> metadata) {
    co_await hop(executor_);
    const std::string token = co_await requireRecordingCallToken("notifyUploadComplete");
    const std::string url = api_detail::apiURL(recordingPath(recordingId) + "/parts/" +
                                               percentEncodeComponent(partName) + "/uploaded");
    if (!isValidURL(url)) {
        throw URLError::make(URLError::badURL);
    }
    logger().log("[ApiProvider] notifyUploadComplete: " + url);

    Json body = Json::object();
    body["key"] = key;
    body["metadata"] = metadata;
    HttpRequest request = authorisedRequest(url, "POST", token, true);
    request.body = toBytes(json::dump(body));

    co_await sendLoggingReply(std::move(request), "notifyUploadComplete", RecordingCallLog::general, "");
}

Task<void> APIService::notifyRecordingUploadComplete(std::string recordingId) {
    co_await hop(executor_);
    const std::string token = co_await requireRecordingCallToken("notifyRecordingUploadComplete");
    const std::string url = api_detail::apiURL(recordingPath(recordingId) + "/completed");
    if (!isValidURL(url)) {
        throw URLError::make(URLError::badURL);
    }
    logger().log("[ApiProvider] notifyRecordingUploadComplete: " + url);

    HttpRequest request = authorisedRequest(url, "POST", token, true);

    co_await sendLoggingReply(std::move(request), "notifyRecordingUploadComplete",
                              RecordingCallLog::authenticationAndGeneral, "");
}

// ---- workspace list and deletion ----

Task<HttpRequest> APIService::storedTokenRequest(std::string url, const char* method) {
    std::optional<std::string> token;
    try {
        token = co_await readTokenOffStrand();
    } catch (...) {
        token.reset();
    }
    if (!token || token->empty()) {
        throw InvalidRequest();
    }
    if (!isValidURL(url)) {
        throw InvalidRequest();
    }
    co_return authorisedRequest(url, method, *token, false);
}

Task<WorkspaceContainer> APIService::fetchQuorviaWorkspaces() {
    co_await hop(executor_);
    std::string url = api_detail::apiURL("/api/v1/workspaces");
    HttpRequest request = co_await storedTokenRequest(std::move(url), "GET");

    std::exception_ptr failure;
    try {
        Bytes reply = co_await makeAPICall(request);
        co_return decodeBody<WorkspaceContainer>(reply);
    } catch (...) {
        failure = std::current_exception();
    }
    logCallFailure("fetchQuorviaWorkspaces", failure, RecordingCallLog::general);
    std::rethrow_exception(failure);
}

Task<void> APIService::deleteRecording(std::string recordingId) {
    co_await hop(executor_);
    std::string url = api_detail::apiURL(recordingPath(recordingId));
    HttpRequest request = co_await storedTokenRequest(std::move(url), "DELETE");
    co_await sendLoggingReply(std::move(request), "deleteRecording", RecordingCallLog::general, " ");
}

} // namespace qv
