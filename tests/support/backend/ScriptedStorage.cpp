/*
 * Takes uploads over HTTP and keeps them in a map keyed by bucket and key, where a test can look
 * them up. The constructor registers a route for each kind of upload; its handler turns the
 * recorded request into a StoredObject, stores it under the mutex and replies with an ETag.
 * object() and keys() lock the same mutex and return copies, so a test may call them while uploads
 * arrive.
 */
#include "support/backend/ScriptedStorage.h"

#include <algorithm>
#include <cctype>

#include "local-backend/S3Signer.h"

namespace qv::test {

namespace {

std::string lowerCase(std::string s) {
    // The lambda takes unsigned char because tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool isMetadataName(const std::string& lowerName) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return lowerName.rfind("x-amz-meta-", 0) == 0;
}

std::string etagOf(const std::string& body) {
    // The tag depends on the body alone and the quotes are part of it. It is cut from a SHA-256,
    // so it does not equal the body's MD5.
    return "\"" + sha256Hex(body).substr(0, 32) + "\"";
}

} // namespace

// Both the constructor and the header's Route overloads get their names here, so a script set for
// a Route reaches the matching handler.
std::string ScriptedStorage::routeName(Route route) {
    switch (route) {
    case Route::PostObject:
        return "post-object";
    case Route::PutObject:
        return "put-object";
    }
    return "unknown";
}

ScriptedStorage::ScriptedStorage() {
    addRoute("POST", "/([^/]+)/?", routeName(Route::PostObject),
             [this](const RecordedRequest& req) { return postObject(req); });
    // The first group stops at the first slash and the second takes the rest: "/media/a/b.mp4"
    // gives bucket "media" and key "a/b.mp4".
    addRoute("PUT", "/([^/]+)/(.+)", routeName(Route::PutObject),
             [this](const RecordedRequest& req) { return putObject(req); });
    // Comes last, so that no request arrives before its route exists.
    start();
}

ScriptedStorage::~ScriptedStorage() {
    // The handlers use objects_ and its mutex, which are gone by the time the base destructor
    // runs, so the server has to stop here.
    stop();
}

std::optional<StoredObject> ScriptedStorage::object(const std::string& bucket, const std::string& key) const {
    std::lock_guard lock(objectsMutex_);
    auto it = objects_.find({bucket, key});
    if (it == objects_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> ScriptedStorage::keys(const std::string& bucket) const {
    std::lock_guard lock(objectsMutex_);
    std::vector<std::string> out;
    // The map is ordered by bucket and then key, so one bucket's keys come out sorted.
    for (const auto& [id, object] : objects_)
        if (id.first == bucket)
            out.push_back(id.second);
    return out;
}

Reply ScriptedStorage::postObject(const RecordedRequest& req) {
    const FormField* key = req.formField("key");
    const FormField* file = req.formField("file");
    if (!key || !file)
        return Reply::s3Error(400, "InvalidArgument",
                              "POST requires exactly one file upload and a key field");

    StoredObject object;
    object.bucket = req.pathParams.at(0);
    object.key = key->content;
    const std::string placeholder = "${filename}";
    // With the file name "a.mp4" the key "up/${filename}" becomes "up/a.mp4"; with no file name it
    // becomes "up/".
    for (auto at = object.key.find(placeholder); at != std::string::npos; at = object.key.find(placeholder))
        object.key.replace(at, placeholder.size(), file->filename.value_or(""));
    object.body = file->content;
    for (const auto& field : req.form) {
        // Like S3, the fields after the file part are ignored.
        if (&field == file)
            break;
        std::string name = lowerCase(field.name);
        if (name == "content-type")
            object.contentType = field.content;
        else if (isMetadataName(name))
            object.metadata[name] = field.content;
    }
    std::string etag = etagOf(object.body);
    {
        std::lock_guard lock(objectsMutex_);
        // A second upload to the same bucket and key replaces the whole object, metadata included.
        objects_[{object.bucket, object.key}] = object;
    }
    return Reply::empty(204)
        .withHeader("ETag", etag)
        .withHeader("Location", endpoint() + "/" + object.bucket + "/" + object.key);
}

Reply ScriptedStorage::putObject(const RecordedRequest& req) {
    StoredObject object;
    object.bucket = req.pathParams.at(0);
    object.key = req.pathParams.at(1);
    object.body = req.body;
    object.contentType = req.header("Content-Type");
    // The query is read after the headers, so its value stays when both carry the same metadata
    // name.
    for (const auto& [name, value] : req.headers)
        if (isMetadataName(lowerCase(name)))
            object.metadata[lowerCase(name)] = value;
    // Presigned URLs carry metadata as signed query items.
    for (const auto& [name, value] : req.query)
        if (isMetadataName(lowerCase(name)))
            object.metadata[lowerCase(name)] = value;
    std::string etag = etagOf(object.body);
    {
        std::lock_guard lock(objectsMutex_);
        objects_[{object.bucket, object.key}] = object;
    }
    return Reply::empty(200).withHeader("ETag", etag);
}

} // namespace qv::test
