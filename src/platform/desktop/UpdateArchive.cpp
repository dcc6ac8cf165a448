#include "platform/desktop/UpdateArchive.h"

#include "platform/base/SharedLibraries.h"
#include "platform/desktop/Libarchive.h"
#include <fcntl.h>
#include <limits.h>
#include <nlohmann/json.hpp>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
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

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

/// Two runs of digits by their value, however long: leading zeros dropped, then the longer is the larger.
int compareNumbers(std::string_view l, std::string_view r) {
    l.remove_prefix(std::min(l.find_first_not_of('0'), l.size()));
    r.remove_prefix(std::min(r.find_first_not_of('0'), r.size()));
    if (l.size() != r.size()) {
        return l.size() < r.size() ? -1 : 1;
    }
    const int c = l.compare(r);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

/// One component split into runs of digits and runs of other characters, compared run by run: digits by
/// value, other text by its bytes, digits before text, and a component that is a prefix of the other first.
/// Each component is thus read as one key, so the order is total ("1.9" < "1.10" < "1.10a").
int compareComponents(std::string_view l, std::string_view r) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < l.size() && j < r.size()) {
        const bool ld = isDigit(l[i]);
        const bool rd = isDigit(r[j]);
        if (ld != rd) {
            return ld ? -1 : 1;
        }
        std::size_t ie = i;
        while (ie < l.size() && isDigit(l[ie]) == ld) {
            ++ie;
        }
        std::size_t je = j;
        while (je < r.size() && isDigit(r[je]) == rd) {
            ++je;
        }
        const std::string_view lr = l.substr(i, ie - i);
        const std::string_view rr = r.substr(j, je - j);
        if (const int c = ld ? compareNumbers(lr, rr) : lr.compare(rr); c != 0) {
            return c < 0 ? -1 : 1;
        }
        i = ie;
        j = je;
    }
    if (i < l.size() || j < r.size()) {
        return i < l.size() ? 1 : -1;
    }
    return 0;
}

std::string hex(std::span<const unsigned char> bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

std::optional<std::array<unsigned char, crypto_sign_BYTES>> decodeSignature(std::string_view base64) {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    std::size_t length = 0;
    if (!sodiumReady() || base64.empty() ||
        sodium_base642bin(signature.data(), signature.size(), base64.data(), base64.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != signature.size()) {
        return std::nullopt;
    }
    return signature;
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

std::string joined(const std::filesystem::path& target, const std::vector<std::string>& components) {
    std::filesystem::path path = target;
    for (const auto& component : components) {
        path /= component;
    }
    return path.string();
}

/// The components of a link's text, in order, "." and empty ones left out.
std::vector<std::string> linkComponents(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
        const std::string_view part = text.substr(start, end - start);
        if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

/// Whether a symbolic link in `folder` (components below `target`) with the text `link` resolves inside
/// `target` as the tree now on disk stands. Links met on the way are followed as the kernel follows them, so
/// "sub/up/../.." is outside when "sub/up" is a link to "..", though its text alone stays inside.
bool resolvesInside(const std::filesystem::path& target, std::vector<std::string> folder,
                    std::string_view link) {
    constexpr int kMaxLinksFollowed = 40; // the kernel's own limit
    if (link.empty() || link.front() == '/') {
        return false;
    }
    const auto first = linkComponents(link);
    std::deque<std::string> rest(first.begin(), first.end());
    int followed = 0;
    while (!rest.empty()) {
        std::string part = std::move(rest.front());
        rest.pop_front();
        if (part == "..") {
            if (folder.empty()) {
                return false;
            }
            folder.pop_back();
            continue;
        }
        folder.push_back(std::move(part));
        const std::string path = joined(target, folder);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            continue; // a folder, a file, or nothing yet: the walk goes on by name
        }
        if (++followed > kMaxLinksFollowed) {
            return false;
        }
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<std::size_t>(n) == text.size() || text.front() == '/') {
            return false;
        }
        text.resize(static_cast<std::size_t>(n));
        folder.pop_back();
        const auto inner = linkComponents(text);
        rest.insert(rest.begin(), inner.begin(), inner.end());
    }
    return true;
}

/// Every symbolic link in the extracted tree resolves inside it. Checked once the tree is complete: an entry
/// written after a link (another link on its way, or a hard link to it elsewhere) changes where it leads.
void requireLinksInside(const std::filesystem::path& target) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(target, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) {
            continue;
        }
        const auto relative = it->path().lexically_relative(target);
        std::vector<std::string> folder;
        for (const auto& component : relative.parent_path()) {
            folder.push_back(component.string());
        }
        std::error_code readError;
        const auto text = std::filesystem::read_symlink(it->path(), readError);
        if (readError || !resolvesInside(target, folder, text.string())) {
            refuse(5, "The update archive links outside its folder: " + relative.string());
        }
    }
    if (ec) {
        refuse(6, "The update cannot be extracted: " + ec.message());
    }
}

/// The reason libarchive gives for its last failure; some failures come without one.
std::string reason(archive* a) {
    const char* text = libarchive().archive_error_string(a);
    return text && *text ? text : "no reason given";
}

/// The decompression filters that run inside this process. A filter libarchive would run as an outside
/// program (it says so by answering ARCHIVE_WARN) is left out: an update is never unpacked by a program found
/// on the PATH.
void supportInProcessFilters(archive* in) {
    using Support = int (*)(archive*);
    const Libarchive& lib = libarchive();
    for (const Support support :
         {lib.archive_read_support_filter_bzip2, lib.archive_read_support_filter_compress,
          lib.archive_read_support_filter_grzip, lib.archive_read_support_filter_gzip,
          lib.archive_read_support_filter_lrzip, lib.archive_read_support_filter_lz4,
          lib.archive_read_support_filter_lzip, lib.archive_read_support_filter_lzma,
          lib.archive_read_support_filter_lzop, lib.archive_read_support_filter_xz,
          lib.archive_read_support_filter_zstd}) {
        archive* probe = lib.archive_read_new();
        const bool inProcess = support(probe) == ARCHIVE_OK;
        lib.archive_read_free(probe);
        if (inProcess) {
            support(in);
        }
    }
}

struct ArchiveCloser {
    void operator()(archive* a) const { libarchive().archive_read_free(a); }
};
struct DiskCloser {
    void operator()(archive* a) const { libarchive().archive_write_free(a); }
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
        if (const int c = compareComponents(l, r); c != 0) {
            return c;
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

bool isVerifiedUpdate(const AppcastItem& item, const UpdatePublicKey& key) {
    // The digest as the verifier writes it (lower-case hex): a checksum written otherwise could be signed,
    // yet never match the archive.
    const bool digestWellFormed = item.sha256.size() == crypto_hash_sha256_BYTES * 2 &&
                                  std::all_of(item.sha256.begin(), item.sha256.end(),
                                              [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
    if (item.length == 0 || !digestWellFormed) {
        return false;
    }
    const auto signature = decodeSignature(item.signature);
    if (!signature) {
        return false;
    }
    const std::string statement = signedUpdateStatement(item.versionString, item.length, item.sha256);
    return crypto_sign_verify_detached(signature->data(),
                                       reinterpret_cast<const unsigned char*>(statement.data()),
                                       statement.size(), key.data()) == 0;
}

UpdateVerifier::UpdateVerifier(AppcastItem item, UpdatePublicKey key) : item_(std::move(item)) {
    if (!sodiumReady()) {
        refuse(4, "The signature library cannot start.");
    }
    // Refused before the first byte is fetched: an archive that cannot be verified is not worth downloading.
    if (!isVerifiedUpdate(item_, key)) {
        refuse(4, "The update's signature is not valid.");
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
    // The item's length and checksum are the ones the key signed (checked at construction).
    const std::string actual = hex(digest);
    if (item_.sha256.size() != actual.size() ||
        sodium_memcmp(actual.data(), item_.sha256.data(), actual.size()) != 0) {
        refuse(3, "The update archive does not match its checksum.");
    }
}

void extractUpdateArchive(const std::filesystem::path& archivePath, const std::filesystem::path& target) {
    std::error_code sizeError;
    const std::uint64_t archiveSize = std::filesystem::file_size(archivePath, sizeError);
    if (sizeError) {
        refuse(6, "The update archive cannot be read: " + sizeError.message());
    }
    const std::uint64_t limit = archiveSize * kMaxUpdateExpansion;
    try {
        libarchive();
    } catch (const LibraryUnavailable& error) {
        refuse(6, std::string("The update archive cannot be read: ") + error.what());
    }
    std::unique_ptr<archive, ArchiveCloser> in(libarchive().archive_read_new());
    supportInProcessFilters(in.get());
    libarchive().archive_read_support_format_tar(in.get());
    libarchive().archive_read_support_format_zip(in.get());
    if (libarchive().archive_read_open_filename(in.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        refuse(6, "The update archive cannot be read: " + reason(in.get()));
    }
    std::unique_ptr<archive, DiskCloser> out(libarchive().archive_write_disk_new());
    // Our own checks come first; these flags are the second line: no writing through a link, no "..".
    libarchive().archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                       ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
    std::uint64_t extracted = 0;
    auto tooLarge = [&] {
        refuse(5, "The update archive unpacks to more than " + std::to_string(kMaxUpdateExpansion) +
                      " times its size.");
    };
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = libarchive().archive_read_next_header(in.get(), &entry);
        if (status == ARCHIVE_EOF) {
            break;
        }
        if (status != ARCHIVE_OK) {
            refuse(6, "The update archive is damaged: " + reason(in.get()));
        }
        // A copy: the entry's own string is freed when its path is rewritten below.
        const char* entryName = libarchive().archive_entry_pathname(entry);
        const std::string name = entryName ? entryName : "";
        const auto components = safeComponents(name);
        if (!components) {
            refuse(5, "The update archive holds a path outside its folder: " + name);
        }
        const auto type = libarchive().archive_entry_filetype(entry);
        if (const char* hardlink = libarchive().archive_entry_hardlink(entry)) {
            const auto linked = safeComponents(hardlink);
            if (!linked) {
                refuse(5, "The update archive links outside its folder: " + name);
            }
            libarchive().archive_entry_set_hardlink(entry, joined(target, *linked).c_str());
        } else if (type == AE_IFLNK) {
            const char* link = libarchive().archive_entry_symlink(entry);
            if (!link || !resolvesInside(target, {components->begin(), components->end() - 1}, link)) {
                refuse(5, "The update archive links outside its folder: " + name);
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse(5, "The update archive holds a special file: " + name);
        }
        if (libarchive().archive_entry_size_is_set(entry) && libarchive().archive_entry_size(entry) > 0 &&
            static_cast<std::uint64_t>(libarchive().archive_entry_size(entry)) > limit - extracted) {
            tooLarge();
        }
        libarchive().archive_entry_set_pathname(entry, joined(target, *components).c_str());
        // Never a set-id or sticky bit from a downloaded archive; folders always open to their owner, so the
        // stage can be walked and removed.
        libarchive().archive_entry_set_perm(
            entry, type == AE_IFDIR ? 0755 : libarchive().archive_entry_perm(entry) & 0755);
        if (libarchive().archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            refuse(6, "The update cannot be extracted: " + reason(out.get()));
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t entryEnd = 0; // holes of a sparse entry count as written
        for (;;) {
            const int read = libarchive().archive_read_data_block(in.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) {
                break;
            }
            if (read != ARCHIVE_OK) {
                refuse(6, "The update cannot be extracted: " + name + ": " + reason(in.get()));
            }
            const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
            if (end > entryEnd) {
                if (end - entryEnd > limit - extracted) {
                    tooLarge();
                }
                extracted += end - entryEnd;
                entryEnd = end;
            }
            if (libarchive().archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                refuse(6, "The update cannot be extracted: " + name + ": " + reason(out.get()));
            }
        }
        if (libarchive().archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            refuse(6, "The update cannot be extracted: " + reason(out.get()));
        }
    }
    if (libarchive().archive_write_close(out.get()) != ARCHIVE_OK) {
        refuse(6, "The update cannot be extracted: " + reason(out.get()));
    }
    requireLinksInside(target);
}

void exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
        throw posixError(errno, "renameat2");
    }
}

} // namespace qv
