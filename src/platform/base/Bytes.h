#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A run of raw bytes (file contents, HTTP bodies, preference data).
using Bytes = std::vector<std::uint8_t>;

inline Bytes toBytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
inline std::string toString(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Standard base64 (RFC 4648 alphabet "+/", with "=" padding).
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict decoding of standard base64: padding required, no whitespace; nullopt on any malformed input.
std::optional<Bytes> base64Decode(std::string_view text);

} // namespace qv
