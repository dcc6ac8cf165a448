#pragma once

// The checks an update goes through before it may replace the installed program: the feed's items, the
// archive verified while it streams in, its extraction into a folder it cannot leave, and the swap of the
// install folder.

#include "platform/desktop/SoftwareUpdater.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <sodium.h>

namespace qv {

/// The error domain of every refusal below.
inline constexpr char kUpdateErrorDomain[] = "SoftwareUpdater";

/// An Ed25519 public key of the release signer.
using UpdatePublicKey = std::array<unsigned char, 32>;

/// The key from its base64 form; nullopt when it is not exactly 32 bytes of base64.
std::optional<UpdatePublicKey> decodeUpdatePublicKey(std::string_view base64);

/// Compares two builds component by component ("2.10" > "2.9"; a missing component counts as 0). Within a
/// component runs of digits compare by value and other runs as text, digits first, and a component that
/// begins the other comes first ("1.9" < "1.10" < "1.10a" < "1.11"). A total order: a feed's items can be
/// ranked whatever they hold. Negative, zero or positive like strcmp.
int compareVersions(std::string_view a, std::string_view b);

/// The statement the release key signs for one archive: the build, the exact length and the SHA-256. Signing
/// the digest rather than the archive keeps verification a single streamed pass; naming the build keeps an
/// older signed archive from being offered as a newer one.
std::string signedUpdateStatement(std::string_view versionString, std::uint64_t length,
                                  std::string_view sha256Hex);

/// The feed's JSON ({"items": [{"version", "displayVersion", "channel", "critical", "url", "length",
/// "sha256", "signature"}]}); throws qv::Error for a document that is not such a feed. Items without a
/// version are left out.
Appcast parseAppcast(std::string_view json);

/// Whether `key` signed the item's build, length and SHA-256 as the feed states them. The signature covers
/// nothing the feed does not carry, so it is checked as the feed is read: only such an item is offered or
/// fetched, and its archive is then held to that length and checksum as it streams in.
bool isVerifiedUpdate(const AppcastItem& item, const UpdatePublicKey& key);

/// Verifies an archive while it streams in against its verified item: its length and its SHA-256. Memory use
/// does not depend on the archive's size.
class UpdateVerifier {
public:
    /// Throws qv::Error when the key did not sign the item (see isVerifiedUpdate): nothing need be fetched.
    UpdateVerifier(AppcastItem item, UpdatePublicKey key);
    /// Feeds the next bytes; throws qv::Error as soon as they run past the announced length.
    void update(std::span<const unsigned char> bytes);
    /// Throws qv::Error unless exactly the signed length arrived with the signed SHA-256.
    void finish();
    std::uint64_t received() const { return received_; }

private:
    AppcastItem item_;
    std::uint64_t received_ = 0;
    crypto_hash_sha256_state state_{};
};

/// How many times its own size a verified archive may unpack to.
inline constexpr std::uint64_t kMaxUpdateExpansion = 32;

/// Extracts `archive` into the empty folder `target`. Refuses (qv::Error, nothing left half-trusted: the
/// caller removes `target`) an entry with an absolute path, a ".." component, a link that resolves outside
/// `target` (through the links already there, and again once the tree is complete), a device, fifo or socket,
/// and an archive that unpacks to more than `kMaxUpdateExpansion` times its size. Folders are made 0755 and
/// files at most 0755 (no set-id or sticky bits). Only decompression that runs in this process is used.
void extractUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& target);

/// Swaps two folders of one file system in one step (renameat2 with RENAME_EXCHANGE): at every moment each
/// path names a complete folder. Throws qv::Error (POSIX domain) when the exchange is not possible.
void exchangeFolders(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace qv
