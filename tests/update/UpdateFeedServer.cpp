/*
 * Makes archives in memory, signs them with a fresh Ed25519 key and serves them with a JSON feed
 * over loopback HTTP. item() stores an archive and returns the feed entry describing it, and
 * serveFeed() publishes a list of such entries at /feed.json. Requests are answered on the
 * server's threads while a test calls serve() and requests(), so both maps are used only under
 * mutex_.
 */
#include "UpdateFeedServer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <unistd.h>

#include <stdexcept>

namespace qv::test {

namespace {

// Entries are written in the order given. libarchive passes each output block to the write
// callback, which collects them in a string, so no temporary file is needed.
std::string makeArchive(const std::vector<ArchiveEntry>& entries, bool zip) {
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    // No padding after the last block: the archive ends where its last entry does.
    archive_write_set_bytes_in_last_block(a, 1);
    std::string out;
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
            // Reports the whole block as taken; zero or a negative count would make libarchive
            // fail the write.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        // Our own ids: libarchive keeps a set-id bit only for a file whose owner matches the archive's.
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        switch (e.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // The size must be known before the header is written, since libarchive cuts the data
            // that follows to this length.
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Kind::directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Kind::hardlink:
            // A hard link is a regular-file entry that names another path, so it gets no size here
            // and no data below.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        }
        archive_write_header(a, entry);
        // Only a file has a body; for a link, content has already gone into the entry as its
        // target.
        if (e.kind == ArchiveEntry::Kind::file) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing pushes the compressor's remaining bytes and the end-of-archive records through the
    // callback, so the string is complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

} // namespace

std::string makeTarGz(const std::vector<ArchiveEntry>& entries) {
    return makeArchive(entries, false);
}

std::string makeZip(const std::vector<ArchiveEntry>& entries) {
    return makeArchive(entries, true);
}

ReleaseKey::ReleaseKey() {
    // sodium_init() returns 1 when the library is already set up, so only a negative result is a
    // failure and many keys can be made in one process.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium");
    }
    crypto_sign_keypair(publicKey.data(), secretKey.data());
}

std::string ReleaseKey::publicKeyBase64() const {
    // The macro counts the closing NUL: 32 bytes become 44 characters, so the buffer is 45 long
    // and the resize below drops the extra one.
    std::string out(sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), publicKey.data(), publicKey.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // Two digits for each of the 32 bytes and a NUL make 65 characters; the returned string has
    // 64.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::string ReleaseKey::sign(std::string_view version, const std::string& archive) const {
    // Length and hash are taken from the archive itself, so this signature matches it. The other
    // overload accepts any values, which lets a caller sign a statement that does not fit the
    // archive.
    return sign(version, archive.size(), sha256Hex(archive));
}

std::string ReleaseKey::sign(std::string_view version, std::uint64_t length,
                             const std::string& sha256) const {
    // What gets signed is this statement, not the archive's bytes; the archive is covered through
    // its length and hash.
    const std::string statement = signedUpdateStatement(version, length, sha256);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(statement.data()),
                         statement.size(), secretKey.data());
    // A 64-byte signature becomes 88 characters plus the NUL, 89 in all before the resize.
    std::string out(sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), signature, sizeof signature, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

UpdateFeedServer::UpdateFeedServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        // Counted before the lookup, so requests() includes those answered with 404.
        ++requests_[request.path];
        const auto found = bodies_.find(request.path);
        if (found == bodies_.end()) {
            response.status = 404;
            return;
        }
        response.set_content(found->second, "application/octet-stream");
    });
    // Binding happens before the thread starts, so port_ is settled by the time url() can be
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waiting here lets a test fetch at once, and means the destructor's stop() meets a server
    // that is already running.
    while (!server_.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // the listener thread is starting
    }
}

UpdateFeedServer::~UpdateFeedServer() {
    // stop() makes the listening call return, which lets join() finish; destroying a thread that
    // was not joined would end the process.
    server_.stop();
    thread_.join();
}

std::string UpdateFeedServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateFeedServer::serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    // A second call for the same path replaces the body, so a test can change what is served
    // between two requests.
    bodies_[path] = std::move(body);
}

nlohmann::json UpdateFeedServer::item(const std::string& name, const std::string& version,
                                      const std::string& archive, const ReleaseKey& key,
                                      std::string signedVersion) {
    // The archive is stored under its name alone, so a second item with the same name replaces the
    // bytes that the first item's hash describes.
    serve("/archives/" + name, archive);
    return {{"version", version},
            {"displayVersion", version},
            {"url", url("/archives/" + name)},
            {"length", archive.size()},
            {"sha256", sha256Hex(archive)},
            {"signature", key.sign(signedVersion.empty() ? version : signedVersion, archive)}};
}

void UpdateFeedServer::serveFeed(const std::vector<nlohmann::json>& items) {
    serve("/feed.json", nlohmann::json{{"items", items}}.dump());
}

int UpdateFeedServer::requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = requests_.find(path);
    // A path that was never requested gives 0, and the lookup adds no entry for it.
    return found == requests_.end() ? 0 : found->second;
}

} // namespace qv::test
