#pragma once

// A scriptable S3-protocol storage endpoint on 127.0.0.1, for upload tests that need replies s3rver never
// gives: XML <Error> documents with 200 or 4xx/5xx statuses, dropped connections, slow or held uploads, and
// the exact bytes of each multipart body. Point FakeBackend at it with
// setStorageEndpoint(storage.endpoint()).
//
// Unscripted it stores what it receives in memory: a POST-policy upload (multipart form with "key", replacing
// "${filename}" by the file part's filename, and "file") answers 204, a PUT answers 200; both keep the
// "Content-Type" and every "x-amz-meta-" field or header (or presigned query item). It checks no signature.
// A form without "key" or "file" answers 400 with an XML error.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-backend/ScriptedServer.h"

namespace qv::test {

struct StoredObject {
    std::string bucket;
    std::string key;
    std::string body;
    std::string contentType;
    std::map<std::string, std::string> metadata; // "x-amz-meta-part-name" -> value (names in lower case)
};

class ScriptedStorage : public ScriptedServer {
public:
    enum class Route {
        PostObject, // POST /<bucket> (multipart POST-policy upload)
        PutObject,  // PUT /<bucket>/<key> (presigned PUT)
    };
    static std::string routeName(Route route); // "post-object", "put-object"

    ScriptedStorage();
    ~ScriptedStorage() override;

    using ScriptedServer::clearScripts;
    using ScriptedServer::lastRequest;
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

    std::optional<StoredObject> object(const std::string& bucket, const std::string& key) const;
    // Keys stored in the bucket, sorted.
    std::vector<std::string> keys(const std::string& bucket) const;

private:
    Reply postObject(const RecordedRequest& req);
    Reply putObject(const RecordedRequest& req);

    mutable std::mutex objectsMutex_;
    std::map<std::pair<std::string, std::string>, StoredObject> objects_;
};

} // namespace qv::test
