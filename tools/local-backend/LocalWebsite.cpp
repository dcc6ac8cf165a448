/*
 * Serves the sign-in, share and workspace pages by mapping each route to a method that builds a
 * small HTML reply or returns a stored object. The share routes go through findShare, which looks
 * among the backend's live recordings first and in the archive second, then lists the objects
 * afresh from storage. Nothing is cached here, so each request shows the state at that moment.
 */
#include "local-backend/LocalWebsite.h"

#include <algorithm>

namespace qv::test {

namespace {

// Escapes the title but inserts the body as it is, so callers must escape any text they put into
// the body.
Reply page(int status, const std::string& title, const std::string& body) {
    return Reply::text(status,
                       "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + xmlEscape(title) +
                           "</title></head>\n<body>\n<h1>" + xmlEscape(title) + "</h1>\n" + body +
                           "</body></html>\n",
                       "text/html; charset=utf-8");
}

Reply notFound() {
    return page(404, "Not found", "<p>There is nothing here.</p>\n");
}

// Escapes the address and the text for HTML, but not the id, which callers pass as a fixed word.
// Escaping does not make a name fit for a URL: path parts that need percent-encoding must be
// encoded before they get here.
std::string link(const std::string& href, const std::string& text, const std::string& id = "") {
    return "<a " + (id.empty() ? std::string() : "id=\"" + id + "\" ") + "href=\"" + xmlEscape(href) + "\">" +
           xmlEscape(text) + "</a>";
}

} // namespace

LocalWebsite::LocalWebsite(FakeBackend& backend, const S3Harness& storage, const RecordingArchive& archive,
                           Options options)
    : backend_(backend), storage_(storage), archive_(archive), options_(std::move(options)) {
    // Matches one path component without a slash. Each use in a route supplies one entry of
    // pathParams, so the share page reads index 0 and the object route reads 0 for the share and 1
    // for the name.
    const std::string segment = "([^/]+)";
    auto bind = [this](Reply (LocalWebsite::*fn)(const RecordedRequest&)) {
        return [this, fn](const RecordedRequest& req) {
            return (this->*fn)(req);
        };
    };
    addRoute("GET", "/auth/authorize", "authorize", bind(&LocalWebsite::authorize));
    addRoute("GET", "/new-upload/" + segment, "new-upload", bind(&LocalWebsite::newUpload));
    addRoute("GET", "/share/" + segment, "share", bind(&LocalWebsite::share));
    addRoute("GET", "/share/" + segment + "/" + segment, "object", bind(&LocalWebsite::object));
    addRoute("GET", "/workspace/" + segment, "workspace", bind(&LocalWebsite::workspace));
    addRoute("GET", "/workspaces", "workspaces", bind(&LocalWebsite::workspaceList));
    // Starts last, once the routes and the members the handlers use are in place.
    start(options_.port);
}

// Stops the server while this object's members still exist, since the route handlers call back
// into it through this.
LocalWebsite::~LocalWebsite() {
    stop();
}

Reply LocalWebsite::authorize(const RecordedRequest& req) {
    std::string target = options_.scheme + "://auth?user_id=" + percentEncode(options_.userId) + "&token=" +
                         percentEncode(backend_.issueSignInToken(options_.userId, options_.email));
    if (auto state = req.queryValue("state"); state && options_.echoState)
        target += "&state=" + percentEncode(*state);
    // The browser follows the redirect to the app's scheme; the page's link is there for one that does not.
    return page(302, "Signed in",
                "<p>You are signed in as " + xmlEscape(options_.email) + ".</p>\n<p>" +
                    link(target, "Open Quorvia", "open-app") + "</p>\n")
        .withHeader("Location", target);
}

// Returns nothing for an unsafe or unknown share id, which the pages turn into a 404.
std::optional<ArchivedRecording> LocalWebsite::findShare(const std::string& shareId) const {
    if (!isSafeSegment(shareId))
        return std::nullopt;
    std::optional<ArchivedRecording> found;
    for (const auto& r : backend_.recordings()) {
        if (r.shareId == shareId && !r.gone) {
            found = ArchivedRecording{r.id, r.shareId, r.workspaceId, r.userId, r.keyPrefix, {}};
            break;
        }
    }
    if (!found)
        found = archive_.find(shareId);
    if (!found)
        return std::nullopt;
    // What storage holds now: a recording still uploading gains objects between two looks.
    found->objects.clear();
    // An archived record arrives with the objects it was stored with, so the list is cleared first
    // or they would appear twice. An object that has no head by the time it is asked for is listed
    // with size 0.
    for (const auto& key : storage_.listObjects(storage_.bucket(), found->keyPrefix)) {
        auto head = storage_.headObject(storage_.bucket(), key);
        found->objects.push_back({key, head ? head->size : 0});
    }
    return found;
}

Reply LocalWebsite::newUpload(const RecordedRequest& req) {
    const std::string shareId = req.pathParams.at(0);
    if (!findShare(shareId))
        return notFound();
    // The share id goes into the link without encoding because findShare has already accepted it
    // as a safe segment.
    return page(200, "Your recording is on its way",
                "<p>" + link("/share/" + shareId, "/share/" + shareId, "share") + "</p>\n");
}

Reply LocalWebsite::share(const RecordedRequest& req) {
    const std::string shareId = req.pathParams.at(0);
    auto recording = findShare(shareId);
    if (!recording)
        return notFound();
    std::string body = "<p>Recording <code id=\"recording\">" + xmlEscape(recording->id) +
                       "</code>, stored under <code id=\"prefix\">" + xmlEscape(recording->keyPrefix) +
                       "</code>: <span id=\"count\">" + std::to_string(recording->objects.size()) +
                       "</span> objects.</p>\n<ul>\n";
    for (const auto& o : recording->objects) {
        // Cuts the prefix off to get the name the object route expects: the key a/b/screen-1.mp4
        // under the prefix a/b/ becomes screen-1.mp4.
        const std::string name = o.key.substr(recording->keyPrefix.size());
        body += "<li>" + link("/share/" + shareId + "/" + percentEncode(name), name) + " (" +
                std::to_string(o.size) + " bytes)</li>\n";
    }
    return page(200, "Recording " + shareId, body + "</ul>\n");
}

Reply LocalWebsite::object(const RecordedRequest& req) {
    const std::string& name = req.pathParams.at(1);
    // The name is appended to the key prefix below, so it is checked here; findShare checks the
    // share id itself.
    if (!isSafeSegment(name))
        return notFound();
    auto recording = findShare(req.pathParams.at(0));
    if (!recording)
        return notFound();
    auto stored = storage_.getObject(storage_.bucket(), recording->keyPrefix + name);
    if (!stored)
        return notFound();
    return Reply::text(200, stored->body,
                       stored->contentType.empty() ? "application/octet-stream" : stored->contentType);
}

Reply LocalWebsite::workspace(const RecordedRequest& req) {
    const std::string& safename = req.pathParams.at(0);
    if (!isSafeSegment(safename))
        return notFound();
    // Kept in a local so that the iterator found below stays valid while the page is built.
    const auto workspaces = backend_.workspaces();
    auto it = std::find_if(workspaces.begin(), workspaces.end(),
                           [&](const BackendWorkspace& w) { return w.safename == safename; });
    if (it == workspaces.end())
        return notFound();
    // Lists what the backend knows at this moment; the archive is not consulted here.
    std::string body = "<ul>\n";
    for (const auto& r : backend_.recordings())
        if (r.workspaceId == it->id && !r.gone)
            body += "<li>" + link("/share/" + r.shareId, r.shareId) + "</li>\n";
    return page(200, it->name, body + "</ul>\n");
}

Reply LocalWebsite::workspaceList(const RecordedRequest&) {
    std::string body = "<ul>\n";
    // The link is built from the safename, which the workspace route looks up, while the visible
    // text is the display name.
    for (const auto& w : backend_.workspaces())
        body += "<li>" + link("/workspace/" + percentEncode(w.safename), w.name) + "</li>\n";
    return page(200, "Workspaces", body + "</ul>\n");
}

} // namespace qv::test
