#include "platform/security/SecretServiceLookup.h"

#include <gcrypt.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/random.h>

namespace qv {
namespace {

constexpr const char* kDestination = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// The 1024-bit MODP group of RFC 2409 (the algorithm's "ietf1024"), generator 2.
constexpr const char* kPrimeHex = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
                                  "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
                                  "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
                                  "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                                  "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
                                  "FFFFFFFFFFFFFFFF";
constexpr std::size_t kPrimeBytes = 128;
constexpr std::size_t kKeyBytes = 16;
// The private exponent's size. The prime is a safe prime, so a 256-bit exponent leaves the best attack on it
// (about 2^128 steps) far harder than the 1024-bit group itself (about 2^80), and both of our modular
// exponentiations take a quarter of the time a full-size one does: they run while the toolkit starts.
constexpr std::size_t kExponentBytes = 32;
constexpr std::size_t kBlockBytes = 16;

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct MpiRelease {
    void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); } // wipes the number's memory
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Mpi = std::unique_ptr<gcry_mpi, MpiRelease>;

/// Key material, wiped when it goes.
template <std::size_t N> struct Secret {
    std::array<unsigned char, N> bytes{};
    ~Secret() { explicit_bzero(bytes.data(), N); }
};

bool cryptoReady() {
    // Loaded with libsystemd; its version check also initialises it.
    static const bool ready = gcry_check_version(GCRYPT_VERSION) != nullptr;
    return ready;
}

Mpi scan(const unsigned char* bytes, std::size_t size) {
    gcry_mpi_t mpi = nullptr;
    if (gcry_mpi_scan(&mpi, GCRYMPI_FMT_USG, bytes, size, nullptr) != 0) {
        return nullptr;
    }
    return Mpi(mpi);
}

/// `value` as big-endian bytes, left-padded with zeros to the prime's length.
bool print(gcry_mpi_t value, Secret<kPrimeBytes>& out) {
    std::size_t written = 0;
    if (gcry_mpi_print(GCRYMPI_FMT_USG, out.bytes.data(), kPrimeBytes, &written, value) != 0) {
        return false;
    }
    std::memmove(out.bytes.data() + (kPrimeBytes - written), out.bytes.data(), written);
    std::memset(out.bytes.data(), 0, kPrimeBytes - written);
    return true;
}

bool hmacSha256(const unsigned char* key, std::size_t keySize, const unsigned char* data, std::size_t dataSize,
                Secret<32>& out) {
    gcry_md_hd_t hmac = nullptr;
    if (gcry_md_open(&hmac, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) {
        return false;
    }
    const bool ok = gcry_md_setkey(hmac, key, keySize) == 0;
    if (ok) {
        gcry_md_write(hmac, data, dataSize);
        std::memcpy(out.bytes.data(), gcry_md_read(hmac, GCRY_MD_SHA256), out.bytes.size());
    }
    gcry_md_close(hmac);
    return ok;
}

/// The session's AES key: HKDF-SHA256 of the shared secret, no salt (a hash's length of zeros) and no info.
bool deriveKey(const Secret<kPrimeBytes>& shared, Secret<kKeyBytes>& key) {
    const std::array<unsigned char, 32> zeros{};
    Secret<32> pseudoRandom;
    Secret<32> first;
    const unsigned char counter = 1;
    if (!hmacSha256(zeros.data(), zeros.size(), shared.bytes.data(), kPrimeBytes, pseudoRandom) ||
        !hmacSha256(pseudoRandom.bytes.data(), 32, &counter, 1, first)) {
        return false;
    }
    std::memcpy(key.bytes.data(), first.bytes.data(), kKeyBytes);
    return true;
}

/// An encrypted session with the service: its object path and AES key.
struct Session {
    std::string path;
    Secret<kKeyBytes> key;
};

bool openSession(sd_bus* bus, Session& session) {
    Mpi prime;
    {
        gcry_mpi_t p = nullptr;
        if (gcry_mpi_scan(&p, GCRYMPI_FMT_HEX, kPrimeHex, 0, nullptr) != 0) {
            return false;
        }
        prime.reset(p);
    }
    Secret<kExponentBytes> randomBytes;
    if (getrandom(randomBytes.bytes.data(), kExponentBytes, 0) != static_cast<ssize_t>(kExponentBytes)) {
        return false;
    }
    Mpi exponent = scan(randomBytes.bytes.data(), kExponentBytes);
    Mpi ours(gcry_mpi_new(0));
    Mpi generator(gcry_mpi_set_ui(nullptr, 2));
    if (!exponent || gcry_mpi_cmp_ui(exponent.get(), 1) <= 0) {
        return false;
    }
    gcry_mpi_powm(ours.get(), generator.get(), exponent.get(), prime.get());
    Secret<kPrimeBytes> ourBytes;
    if (!print(ours.get(), ourBytes)) {
        return false;
    }

    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kDestination, kServicePath, kServiceInterface,
                                       "OpenSession") < 0) {
        return false;
    }
    const Message request(call);
    if (sd_bus_message_append(call, "s", kAlgorithm) < 0 || sd_bus_message_open_container(call, 'v', "ay") < 0 ||
        sd_bus_message_append_array(call, 'y', ourBytes.bytes.data(), kPrimeBytes) < 0 ||
        sd_bus_message_close_container(call) < 0) {
        return false;
    }
    sd_bus_message* answer = nullptr;
    if (sd_bus_call(bus, call, 0, nullptr, &answer) < 0) {
        return false; // another algorithm only, or no service: the full client sees to it
    }
    const Message reply(answer);
    const void* theirs = nullptr;
    std::size_t theirSize = 0;
    const char* path = nullptr;
    if (sd_bus_message_enter_container(answer, 'v', "ay") <= 0 ||
        sd_bus_message_read_array(answer, 'y', &theirs, &theirSize) < 0 || theirSize == 0 ||
        theirSize > kPrimeBytes + 1 || sd_bus_message_exit_container(answer) < 0 ||
        sd_bus_message_read(answer, "o", &path) <= 0) {
        return false;
    }
    session.path = path;
    Mpi peer = scan(static_cast<const unsigned char*>(theirs), theirSize);
    // 1 < peer < p - 1: anything else would make the shared secret guessable.
    Mpi limit(gcry_mpi_new(0));
    gcry_mpi_sub_ui(limit.get(), prime.get(), 1);
    if (!peer || gcry_mpi_cmp_ui(peer.get(), 1) <= 0 || gcry_mpi_cmp(peer.get(), limit.get()) >= 0) {
        return false;
    }
    Mpi shared(gcry_mpi_new(0));
    gcry_mpi_powm(shared.get(), peer.get(), exponent.get(), prime.get());
    Secret<kPrimeBytes> sharedBytes;
    return print(shared.get(), sharedBytes) && deriveKey(sharedBytes, session.key);
}

bool readPaths(sd_bus_message* reply, std::vector<std::string>& paths) {
    if (sd_bus_message_enter_container(reply, 'a', "o") <= 0) {
        return false;
    }
    const char* path = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read_basic(reply, 'o', &path)) > 0) {
        paths.emplace_back(path);
    }
    return read == 0 && sd_bus_message_exit_container(reply) >= 0;
}

/// The unlocked and locked items matching `attributes`; nothing when the service did not answer.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>>
searchItems(sd_bus* bus, const std::vector<std::pair<std::string, std::string>>& attributes) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, kDestination, kServicePath, kServiceInterface,
                                       "SearchItems") < 0) {
        return std::nullopt;
    }
    const Message request(call);
    if (sd_bus_message_open_container(call, 'a', "{ss}") < 0) {
        return std::nullopt;
    }
    for (const auto& [name, value] : attributes) {
        if (sd_bus_message_append(call, "{ss}", name.c_str(), value.c_str()) < 0) {
            return std::nullopt;
        }
    }
    sd_bus_message* answer = nullptr;
    if (sd_bus_message_close_container(call) < 0 || sd_bus_call(bus, call, 0, nullptr, &answer) < 0) {
        return std::nullopt;
    }
    const Message reply(answer);
    std::pair<std::vector<std::string>, std::vector<std::string>> found;
    if (!readPaths(answer, found.first) || !readPaths(answer, found.second)) {
        return std::nullopt;
    }
    return found;
}

/// The item's secret, decrypted; nothing when it could not be read or is not text.
std::optional<std::string> readSecret(sd_bus* bus, const std::string& item, const Session& session) {
    sd_bus_message* answer = nullptr;
    if (sd_bus_call_method(bus, kDestination, item.c_str(), kItemInterface, "GetSecret", nullptr, &answer, "o",
                           session.path.c_str()) < 0) {
        return std::nullopt;
    }
    const Message reply(answer);
    const char* sessionPath = nullptr;
    const void* parameters = nullptr;
    std::size_t parametersSize = 0;
    const void* value = nullptr;
    std::size_t valueSize = 0;
    const char* contentType = nullptr;
    if (sd_bus_message_enter_container(answer, 'r', "oayays") <= 0 ||
        sd_bus_message_read(answer, "o", &sessionPath) <= 0 ||
        sd_bus_message_read_array(answer, 'y', &parameters, &parametersSize) < 0 ||
        sd_bus_message_read_array(answer, 'y', &value, &valueSize) < 0 ||
        sd_bus_message_read(answer, "s", &contentType) <= 0) {
        return std::nullopt;
    }
    // Other content is not a password: the full client decides what a lookup of it gives.
    if (std::string_view(contentType) != "text/plain" || parametersSize != kBlockBytes || valueSize == 0 ||
        valueSize % kBlockBytes != 0) {
        return std::nullopt;
    }
    std::string plain(static_cast<const char*>(value), valueSize);
    gcry_cipher_hd_t cipher = nullptr;
    if (gcry_cipher_open(&cipher, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC, 0) != 0) {
        return std::nullopt;
    }
    const bool decrypted = gcry_cipher_setkey(cipher, session.key.bytes.data(), kKeyBytes) == 0 &&
                           gcry_cipher_setiv(cipher, parameters, kBlockBytes) == 0 &&
                           gcry_cipher_decrypt(cipher, plain.data(), plain.size(), nullptr, 0) == 0;
    gcry_cipher_close(cipher);
    // PKCS#7: the last byte says how many bytes of that value pad the text.
    const std::size_t padding = decrypted ? static_cast<unsigned char>(plain.back()) : 0;
    bool padded = padding >= 1 && padding <= kBlockBytes;
    for (std::size_t i = 0; padded && i < padding; ++i) {
        padded = static_cast<unsigned char>(plain[plain.size() - 1 - i]) == padding;
    }
    if (!padded) {
        explicit_bzero(plain.data(), plain.size());
        return std::nullopt;
    }
    const std::size_t textSize = plain.size() - padding;
    std::string text(plain.data(), ::strnlen(plain.data(), textSize));
    explicit_bzero(plain.data(), plain.size());
    return text;
}

} // namespace

SecretServiceLookup lookUpUnlockedSecret(const std::vector<std::pair<std::string, std::string>>& attributes) {
    SecretServiceLookup result;
    if (!cryptoReady()) {
        return result;
    }
    sd_bus* opened = nullptr;
    if (sd_bus_open_user(&opened) < 0) {
        return result;
    }
    // Closed when done: the service ends the session with the connection.
    const Bus bus(opened);
    const auto items = searchItems(bus.get(), attributes);
    if (!items) {
        return result;
    }
    const auto& [unlocked, locked] = *items;
    if (unlocked.empty()) {
        result.outcome = locked.empty() ? SecretServiceLookup::Outcome::notFound
                                        : SecretServiceLookup::Outcome::elsewhere;
        return result;
    }
    Session session;
    if (!openSession(bus.get(), session)) {
        return result;
    }
    if (auto secret = readSecret(bus.get(), unlocked.front(), session)) {
        result.outcome = SecretServiceLookup::Outcome::found;
        result.secret = std::move(*secret);
    }
    return result;
}

} // namespace qv
