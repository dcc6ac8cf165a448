/*
 * Thin wrappers over libsodium that return their results by value. Random and hashing calls
 * initialise the library themselves, so callers need no set-up step; the comparison skips that.
 */
#include "platform/security/Crypto.h"

#include <sodium.h>

namespace qv {
namespace {

void requireSodium() {
    // Repeat calls are harmless: sodium_init returns 1 once initialised, and only a negative
    // result is failure.
    if (sodium_init() < 0) {
        throw CryptoUnavailableError();
    }
}

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

CryptoUnavailableError::CryptoUnavailableError() : std::runtime_error("libsodium could not be initialised") {}

std::string randomHex(std::size_t byteCount) {
    requireSodium();
    Bytes random(byteCount);
    randombytes_buf(random.data(), random.size());
    // sodium_bin2hex also writes a terminating NUL: 16 bytes need 33 characters, and pop_back
    // leaves 32.
    std::string hex(byteCount * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    hex.pop_back();
    return hex;
}

bool equalInConstantTime(std::string_view a, std::string_view b) {
    // The length is no secret: only the bytes are compared in constant time.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256Digest sha256(std::string_view data) {
    requireSodium();
    Sha256Digest digest{};
    // crypto_hash_sha256 takes no output size, so the array must match exactly.
    static_assert(sizeof digest == crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), bytesOf(data), data.size());
    return digest;
}

Bytes blake2b(std::string_view data, std::string_view key, std::size_t length) {
    requireSodium();
    Bytes digest(length);
    if (crypto_generichash(digest.data(), digest.size(), bytesOf(data), data.size(),
                           key.empty() ? nullptr : bytesOf(key), key.size()) != 0) {
        throw std::invalid_argument("blake2b: length or key size out of range");
    }
    return digest;
}

} // namespace qv
