/*
 * Starts storage, then the API, then the website, because each is given the ones before it, and
 * last an optional thread that polls storage. A scan takes the API's open recordings, compares
 * each with the objects under its key prefix and marks the finished ones completed. The API's
 * completion callback then archives the recording with its object sizes and reports one line.
 */
#include "local-backend/LocalBackend.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

// The archive path is read from options_ because the parameter has already been moved from; this
// relies on options_ being declared before archive_.
LocalBackend::LocalBackend(Options options)
    : options_(std::move(options)), archive_(options_.dataFolder / "recordings") {
    if (options_.dataFolder.empty())
        throw std::invalid_argument("LocalBackend: no data folder");
    // This also creates the data folder above it, which must exist before its permissions are
    // replaced with owner-only access.
    fs::create_directories(archive_.folder());
    fs::permissions(options_.dataFolder, fs::perms::owner_all, fs::perm_options::replace);

    S3Harness::Options storage;
    storage.buckets = {"quorvia-local"};
    storage.dataDirectory = options_.dataFolder / "storage";
    storage_ = std::make_unique<S3Harness>(storage);

    FakeBackend::Options api;
    api.storageEndpoint = storage_->endpoint();
    api.bucket = storage_->bucket();
    api.port = options_.apiPort;
    api.honourEarlierSessions = true;
    api.onCompleted = [this](const BackendRecording& recording) {
        recordingCompleted(recording);
    };
    api.onSignedIn = [this](const std::string& userId) {
        if (options_.report)
            options_.report("signed in: " + userId);
    };
    api_ = std::make_unique<FakeBackend>(api);

    website_ = std::make_unique<LocalWebsite>(*api_, *storage_, archive_, options_.website);

    if (options_.scanInterval.count() > 0) {
        // The predicate is constantly false, so the wait ends only when the interval has passed or
        // a stop is requested; a stop wakes it at once, so destruction need not sit out the
        // interval. The mutex guards no data and is there because the wait needs a lock.
        scanner_ = std::jthread([this](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            for (;;) {
                wake.wait_for(lock, stop, options_.scanInterval, [] { return false; });
                if (stop.stop_requested())
                    return;
                // An exception leaving the thread function would terminate the process.
                try {
                    scanStorage();
                } catch (const std::exception&) {
                    // Storage busy or an object half-written: the next scan looks again.
                }
            }
        });
    }
}

LocalBackend::~LocalBackend() = default;

nlohmann::json LocalBackend::endpoints() const {
    return {{"api_endpoint", api_->apiEndpoint()},
            {"website_endpoint", website_->endpoint()},
            {"storage_endpoint", storage_->endpoint()},
            {"bucket", storage_->bucket()},
            {"data_folder", options_.dataFolder.string()}};
}

void LocalBackend::scanStorage() {
    for (const auto& recording : api_->recordings()) {
        if (!recording.completed && !recording.gone && storageShowsComplete(recording))
            api_->markCompleted(recording.id);
    }
}

bool LocalBackend::storageShowsComplete(const BackendRecording& recording) const {
    static const std::regex part(R"(([a-z]+)-[0-9]+\.(mp4|m4s|m4a))");
    static const std::regex marker(R"(final-([a-z]+)\.json)");
    std::map<std::string, int> parts;
    std::map<std::string, std::string> markers; // track -> key
    for (const auto& key : storage_->listObjects(storage_->bucket(), recording.keyPrefix)) {
        const std::string name = key.substr(recording.keyPrefix.size());
        std::smatch m;
        if (std::regex_match(name, m, part))
            ++parts[m[1].str()];
        else if (std::regex_match(name, m, marker))
            markers[m[1].str()] = key;
    }
    // Without this check a recording with no objects yet would pass both loops below and count as
    // complete.
    if (markers.empty())
        return false;
    for (const auto& [track, count] : parts) {
        if (!markers.contains(track))
            return false;
    }
    for (const auto& [track, key] : markers) {
        const auto object = storage_->getObject(storage_->bucket(), key);
        if (!object)
            return false;
        // Malformed text parses to a discarded value, which is not an object, so the recording
        // stays open. A marker whose track has no parts is compared with 0, the map's default
        // count.
        const auto body = nlohmann::json::parse(object->body, nullptr, false);
        if (!body.is_object() || !body.contains("expectedParts") || !body["expectedParts"].is_number_integer() ||
            body["expectedParts"].get<int>() != parts[track])
            return false;
    }
    return true;
}

void LocalBackend::recordingCompleted(const BackendRecording& recording) {
    ArchivedRecording record{recording.id,     recording.shareId,   recording.workspaceId,
                             recording.userId, recording.keyPrefix, {}};
    std::string line;
    // A failure in here becomes the reported line instead of an exception passing back into the
    // API that made the callback.
    try {
        for (const auto& key : storage_->listObjects(storage_->bucket(), recording.keyPrefix)) {
            auto head = storage_->headObject(storage_->bucket(), key);
            record.objects.push_back({key, head ? head->size : 0});
        }
        archive_.store(record);
        line = "recording " + recording.id + " completed: " + website_->endpoint() + "/share/" +
               recording.shareId + " s3://" + storage_->bucket() + "/" + recording.keyPrefix + " (" +
               std::to_string(record.objects.size()) + " objects)";
    } catch (const std::exception& e) {
        line = "recording " + recording.id + " completed, but its objects could not be listed: " + e.what();
    }
    if (options_.report)
        options_.report(line);
}

} // namespace qv::test
