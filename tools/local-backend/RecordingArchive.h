#pragma once

// What the local backend keeps of each completed recording in its data folder, so that its share page still
// answers after a restart: "<folder>/<share id>/recording.json" beside the storage server's own objects.
//
// Share ids come from URLs the website is asked for: a name that is not one plain path component is refused
// before any path is built from it.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

struct ArchivedObject {
    std::string key; // full storage key, starting with the recording's key prefix
    std::size_t size = 0;
};

struct ArchivedRecording {
    std::string id;
    std::string shareId;
    std::string workspaceId;
    std::string userId;
    std::string keyPrefix;
    std::vector<ArchivedObject> objects;
};

// True for a name that is safe as one path component and one storage key component: 1 to 128 characters of
// letters, digits, '-', '_' and '.', not starting with '.' (so never "." or "..").
bool isSafeSegment(std::string_view name);

class RecordingArchive {
public:
    explicit RecordingArchive(std::filesystem::path folder);

    // Writes (or replaces) the record; throws std::invalid_argument for an unsafe share id and
    // std::runtime_error when it cannot be written.
    void store(const ArchivedRecording& recording) const;
    // The record of the share id; nothing when the id is unsafe, unknown or its file unreadable.
    std::optional<ArchivedRecording> find(std::string_view shareId) const;
    // Every record, ordered by share id.
    std::vector<ArchivedRecording> all() const;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

} // namespace qv::test
