#pragma once

// The few cryptographic helpers code outside the platform needs: random state for a sign-in, a comparison
// of secrets, a digest of a token and a keyed hash of the machine id.

#include "platform/base/Bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

/// The cryptographic library could not be set up; what() is "libsodium could not be initialised".
class CryptoUnavailableError : public std::runtime_error {
public:
    CryptoUnavailableError();
};

/// `byteCount` bytes from the system's secure random source, as lower-case hex (twice as many characters).
/// Throws CryptoUnavailableError.
std::string randomHex(std::size_t byteCount);

/// Whether `a` and `b` are equal, taking a time that depends on their length alone, never on where they
/// differ. Texts of different lengths are unequal.
bool equalInConstantTime(std::string_view a, std::string_view b);

using Sha256Digest = std::array<std::uint8_t, 32>;

/// SHA-256 of `data`. Throws CryptoUnavailableError.
Sha256Digest sha256(std::string_view data);

/// BLAKE2b of `data` keyed with `key` (unkeyed when empty), `length` bytes long: 16 to 64, and a key of at
/// most 64 bytes; std::invalid_argument otherwise. Throws CryptoUnavailableError.
Bytes blake2b(std::string_view data, std::string_view key, std::size_t length);

} // namespace qv
