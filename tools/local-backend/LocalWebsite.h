#pragma once

// The website pages the app opens, served on 127.0.0.1 beside the local backend's API:
//
//   GET /auth/authorize        the sign-in page: the account is signed in at once, and the reply redirects
//                              (302) back to the app, as does the page's one link ("open-app"):
//                              <scheme>://auth?user_id=..&token=..&state=.. with a fresh single-use sign-in
//                              token, echoing the page's "state" when given (unless told not to)
//   GET /new-upload/<share>    the page the app opens when a take stops: links to the share page
//   GET /share/<share>         the recording: its storage prefix and objects, each linked below
//   GET /share/<share>/<name>  one stored object of the recording, as stored
//   GET /workspace/<safename>  one workspace's recordings
//   GET /workspaces            every workspace
//
// Names from the path are outside input: anything that is not one plain component (RecordingArchive's
// isSafeSegment) answers 404 before it reaches the data folder or the storage server.

#include <functional>
#include <string>
#include <vector>

#include "local-backend/FakeBackend.h"
#include "local-backend/RecordingArchive.h"
#include "local-backend/S3Harness.h"
#include "local-backend/ScriptedServer.h"

namespace qv::test {

class LocalWebsite : public ScriptedServer {
public:
    struct Options {
        // The account the sign-in page signs in.
        std::string userId = "dev-user";
        std::string email = "dev-user@example.com";
        // The scheme of the link back to the app.
        std::string scheme = "quorvia";
        // Whether the link back carries the "state" the page was opened with; a website that drops it tests
        // the app's rule for sign-in links it cannot match to its own request.
        bool echoState = true;
        int port = 0;
    };

    // The backend issues sign-in tokens and knows live recordings; the archive knows completed ones of
    // earlier runs; the storage serves their objects. All three must outlive the website.
    LocalWebsite(FakeBackend& backend, const S3Harness& storage, const RecordingArchive& archive,
                 Options options);
    ~LocalWebsite() override;

private:
    Reply authorize(const RecordedRequest& req);
    Reply newUpload(const RecordedRequest& req);
    Reply share(const RecordedRequest& req);
    Reply object(const RecordedRequest& req);
    Reply workspace(const RecordedRequest& req);
    Reply workspaceList(const RecordedRequest& req);

    // The recording of a share id, live or archived, with its objects as storage lists them now.
    std::optional<ArchivedRecording> findShare(const std::string& shareId) const;

    FakeBackend& backend_;
    const S3Harness& storage_;
    const RecordingArchive& archive_;
    Options options_;
};

} // namespace qv::test
