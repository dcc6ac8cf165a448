#include "local-backend/LocalBackend.h"

#include <stdexcept>

namespace qv::test {

namespace fs = std::filesystem;

LocalBackend::LocalBackend(Options options)
    : options_(std::move(options)), archive_(options_.dataFolder / "recordings") {
    if (options_.dataFolder.empty())
        throw std::invalid_argument("LocalBackend: no data folder");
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
    api.onCompleted = [this](const BackendRecording& recording) {
        recordingCompleted(recording);
    };
    api.onSignedIn = [this](const std::string& userId) {
        if (options_.report)
            options_.report("signed in: " + userId);
    };
    api_ = std::make_unique<FakeBackend>(api);

    website_ = std::make_unique<LocalWebsite>(*api_, *storage_, archive_, options_.website);
}

LocalBackend::~LocalBackend() = default;

nlohmann::json LocalBackend::endpoints() const {
    return {{"api_endpoint", api_->apiEndpoint()},
            {"website_endpoint", website_->endpoint()},
            {"storage_endpoint", storage_->endpoint()},
            {"bucket", storage_->bucket()},
            {"data_folder", options_.dataFolder.string()}};
}

void LocalBackend::recordingCompleted(const BackendRecording& recording) {
    ArchivedRecording record{recording.id,     recording.shareId,   recording.workspaceId,
                             recording.userId, recording.keyPrefix, {}};
    std::string line;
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
