#pragma once

// The local backend as one piece: a storage server (s3rver) keeping its objects in the data folder, the REST
// API issuing presigned uploads for it, and the website pages, all on 127.0.0.1. A recording is complete when
// its completion call arrives or, as the app never makes that call, when storage shows it complete: every
// track with an uploaded part ("<track>-<n>.<ext>") has its final marker ("final-<track>.json") and the
// marker's "expectedParts" is the number of that track's parts. Then its record is kept in the data folder
// and one line is reported:
//
//   recording <id> completed: <website>/share/<share id> s3://<bucket>/<key prefix> (<n> objects)
//
// and each sign-in (a sign-in token exchanged for a session) reports "signed in: <user id>".
// Data folder layout: "storage/" (the storage server's objects), "recordings/<share id>/recording.json".

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "local-backend/FakeBackend.h"
#include "local-backend/LocalWebsite.h"
#include "local-backend/RecordingArchive.h"
#include "local-backend/S3Harness.h"

namespace qv::test {

class LocalBackend {
public:
    struct Options {
        std::filesystem::path dataFolder;
        LocalWebsite::Options website;
        int apiPort = 0;
        // Receives the per-recording lines (without a newline), on a server thread.
        std::function<void(const std::string&)> report;
        // How often storage is looked at for completed recordings; zero: only when scanStorage is called.
        std::chrono::milliseconds scanInterval{250};
    };

    // Starts all three servers; throws std::runtime_error when one cannot start.
    explicit LocalBackend(Options options);
    ~LocalBackend();
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;

    FakeBackend& api() { return *api_; }
    LocalWebsite& website() { return *website_; }
    const S3Harness& storage() const { return *storage_; }
    const RecordingArchive& archive() const { return archive_; }

    // {"api_endpoint", "website_endpoint", "storage_endpoint", "bucket", "data_folder"}
    nlohmann::json endpoints() const;

    // Completes every recording whose final markers show all of its parts in storage.
    void scanStorage();

private:
    void recordingCompleted(const BackendRecording& recording);
    bool storageShowsComplete(const BackendRecording& recording) const;

    Options options_;
    RecordingArchive archive_;
    // Declared so that the website stops first, then the API (whose completions use the storage), then the
    // storage.
    std::unique_ptr<S3Harness> storage_;
    std::unique_ptr<FakeBackend> api_;
    std::unique_ptr<LocalWebsite> website_;
    // Last, so it stops before the servers it scans.
    std::jthread scanner_;
};

} // namespace qv::test
