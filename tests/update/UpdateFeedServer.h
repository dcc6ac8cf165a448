#pragma once

#include "platform/desktop/UpdateArchive.h"

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

/// One entry of a test archive.
struct ArchiveEntry {
    enum class Kind { file, directory, symlink, hardlink } kind = Kind::file;
    std::string path;
    std::string content; // the file's bytes, or the link's target
    int mode = 0644;
};

/// A gzip-compressed tar archive of `entries`, in memory, owned by this process's user and group.
std::string makeTarGz(const std::vector<ArchiveEntry>& entries);
/// A zip archive of `entries`, in memory.
std::string makeZip(const std::vector<ArchiveEntry>& entries);

/// A release key pair made for the test.
struct ReleaseKey {
    UpdatePublicKey publicKey{};
    std::array<unsigned char, 64> secretKey{};
    ReleaseKey();
    std::string publicKeyBase64() const;
    /// The base64 signature of the statement for this build and this archive's length and SHA-256.
    std::string sign(std::string_view version, const std::string& archive) const;
    /// The base64 signature of the statement for this build, length and SHA-256.
    std::string sign(std::string_view version, std::uint64_t length, const std::string& sha256) const;
};

std::string sha256Hex(const std::string& bytes);

/// The feed and archives on a loopback HTTP server.
class UpdateFeedServer {
public:
    UpdateFeedServer();
    ~UpdateFeedServer();

    std::string url(const std::string& path) const;
    void serve(const std::string& path, std::string body);
    /// A feed item for `archive` served at /archives/<name>, signed by `key` for `signedVersion` (the item's
    /// own version when empty).
    nlohmann::json item(const std::string& name, const std::string& version, const std::string& archive,
                        const ReleaseKey& key, std::string signedVersion = {});
    void serveFeed(const std::vector<nlohmann::json>& items);
    /// How many times `path` was asked for.
    int requests(const std::string& path);

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, int> requests_;
};

} // namespace qv::test
