#include "platform/desktop/UpdateArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

namespace qv {

namespace {

[[noreturn]] void refuse(int code, std::string description) {
    throw Error(kUpdateErrorDomain, code, std::move(description));
}

bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::vector<std::string_view> splitVersion(std::string_view v) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= v.size()) {
        const std::size_t dot = v.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? v.size() : dot;
        parts.push_back(v.substr(start, end - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::string hex(std::span<const unsigned char> bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

/// The relative path of an archive entry as its components, or nullopt when it is absolute, empty or climbs
/// out with "..".
std::optional<std::vector<std::string>> safeComponents(std::string_view path) {
    if (path.empty() || path.front() == '/') {
        return std::nullopt;
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        const std::string_view part = path.substr(start, end - start);
        if (part == "..") {
            return std::nullopt;
        }
        if (!part.empty() && part != ".") {
            components.emplace_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    if (components.empty()) {
        return std::nullopt;
    }
    return components;
}

/// Whether a symbolic link at `entry` (components below the target) pointing at `link` stays inside the
/// target, resolved by its text alone: a relative link may climb only as far as the target's own folder.
bool linkStaysInside(const std::vector<std::string>& entry, std::string_view link) {
    if (link.empty() || link.front() == '/') {
        return false;
    }
    std::size_t depth = entry.size() - 1; // the folder holding the link
    std::size_t start = 0;
    while (start <= link.size()) {
        const std::size_t slash = link.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? link.size() : slash;
        const std::string_view part = link.substr(start, end - start);
        if (part == "..") {
            if (depth == 0) {
                return false;
            }
            --depth;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return true;
}

std::string joined(const std::filesystem::path& target, const std::vector<std::string>& components) {
    std::filesystem::path path = target;
    for (const auto& component : components) {
        path /= component;
    }
    return path.string();
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

} // namespace

std::optional<UpdatePublicKey> decodeUpdatePublicKey(std::string_view base64) {
    if (!sodiumReady() || base64.empty()) {
        return std::nullopt;
    }
    UpdatePublicKey key{};
    std::size_t length = 0;
    if (sodium_base642bin(key.data(), key.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != key.size()) {
        return std::nullopt;
    }
    return key;
}

int compareVersions(std::string_view a, std::string_view b) {
    const auto left = splitVersion(a);
    const auto right = splitVersion(b);
    for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        const std::string_view l = i < left.size() ? left[i] : "0";
        const std::string_view r = i < right.size() ? right[i] : "0";
        const auto ln = number(l);
        const auto rn = number(r);
        if (ln && rn) {
            if (*ln != *rn) {
                return *ln < *rn ? -1 : 1;
            }
        } else if (const int c = l.compare(r); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::string signedUpdateStatement(std::string_view versionString, std::uint64_t length,
                                  std::string_view sha256Hex) {
    std::string statement = "quorvia-update-v1\n";
    statement.append(versionString).append("\n");
    statement.append(std::to_string(length)).append("\n");
    statement.append(sha256Hex).append("\n");
    return statement;
}

Appcast parseAppcast(std::string_view json) {
    const nlohmann::json document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("items") ||
        !document["items"].is_array()) {
        refuse(1, "The update feed is not a list of releases.");
    }
    auto text = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        const auto found = object.find(key);
        if (found == object.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    };
    Appcast appcast;
    for (const auto& entry : document["items"]) {
        if (!entry.is_object()) {
            continue;
        }
        const auto version = text(entry, "version");
        if (!version || version->empty()) {
            continue;
        }
        AppcastItem item;
        item.versionString = *version;
        item.displayVersionString = text(entry, "displayVersion").value_or(*version);
        item.channel = text(entry, "channel");
        const auto critical = entry.find("critical");
        item.isCriticalUpdate = critical != entry.end() && critical->is_boolean() && critical->get<bool>();
        item.url = text(entry, "url").value_or("");
        const auto length = entry.find("length");
        item.length =
            length != entry.end() && length->is_number_unsigned() ? length->get<std::uint64_t>() : 0;
        item.sha256 = text(entry, "sha256").value_or("");
        item.signature = text(entry, "signature").value_or("");
        appcast.items.push_back(std::move(item));
    }
    return appcast;
}

UpdateVerifier::UpdateVerifier(AppcastItem item, UpdatePublicKey key) : item_(std::move(item)), key_(key) {
    if (!sodiumReady()) {
        refuse(4, "The signature library cannot start.");
    }
    crypto_hash_sha256_init(&state_);
}

void UpdateVerifier::update(std::span<const unsigned char> bytes) {
    if (bytes.size() > item_.length - std::min(received_, item_.length)) {
        refuse(2, "The update archive is longer than announced.");
    }
    received_ += bytes.size();
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

void UpdateVerifier::finish() {
    if (received_ != item_.length) {
        refuse(2, "The update archive is shorter than announced.");
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    const std::string actual = hex(digest);
    if (item_.sha256.size() != actual.size() ||
        sodium_memcmp(actual.data(), item_.sha256.data(), actual.size()) != 0) {
        refuse(3, "The update archive does not match its checksum.");
    }
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::size_t length = 0;
    if (item_.signature.empty() ||
        sodium_base642bin(signature.data(), signature.size(), item_.signature.data(), item_.signature.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != signature.size()) {
        refuse(4, "The update archive is not signed.");
    }
    const std::string statement = signedUpdateStatement(item_.versionString, item_.length, actual);
    if (crypto_sign_verify_detached(signature.data(),
                                    reinterpret_cast<const unsigned char*>(statement.data()),
                                    statement.size(), key_.data()) != 0) {
        refuse(4, "The update archive's signature is not valid.");
    }
}

void extractUpdateArchive(const std::filesystem::path& archivePath, const std::filesystem::path& target) {
    std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
    archive_read_support_filter_all(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        refuse(6, std::string("The update archive cannot be read: ") + archive_error_string(in.get()));
    }
    std::unique_ptr<archive, DiskCloser> out(archive_write_disk_new());
    // Our own checks come first; these flags are the second line: no writing through a link, no "..".
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            refuse(6, std::string("The update archive is damaged: ") + archive_error_string(in.get()));
        }
        const char* name = archive_entry_pathname(entry);
        const auto components = safeComponents(name ? name : "");
        if (!components) {
            refuse(5,
                   std::string("The update archive holds a path outside its folder: ") + (name ? name : ""));
        }
        const auto type = archive_entry_filetype(entry);
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            const auto linked = safeComponents(hardlink);
            if (!linked) {
                refuse(5, std::string("The update archive links outside its folder: ") + name);
            }
            archive_entry_set_hardlink(entry, joined(target, *linked).c_str());
        } else if (type == AE_IFLNK) {
            const char* link = archive_entry_symlink(entry);
            if (!link || !linkStaysInside(*components, link)) {
                refuse(5, std::string("The update archive links outside its folder: ") + name);
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse(5, std::string("The update archive holds a special file: ") + name);
        }
        archive_entry_set_pathname(entry, joined(target, *components).c_str());
        // Never a set-id bit from a downloaded archive.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            refuse(6, std::string("The update cannot be extracted: ") + archive_error_string(out.get()));
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            const int read = archive_read_data_block(in.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            if (read != ARCHIVE_OK ||
                archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                refuse(6, std::string("The update cannot be extracted: ") + name);
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            refuse(6, std::string("The update cannot be extracted: ") + archive_error_string(out.get()));
        }
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        refuse(6, std::string("The update cannot be extracted: ") + archive_error_string(out.get()));
    }
}

void exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        throw posixError(errno, "renameat2");
    }
}

} // namespace qv
