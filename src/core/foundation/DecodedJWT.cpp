/*
 * Splits a token at its dots, turns the first two parts into bytes and then into JSON objects, and
 * keeps the third part undecoded. Failures inside the base64 step come back as an empty optional,
 * and decodeJWTPart turns them into a DecodeError that carries the part. The constructor checks
 * the part count before it decodes anything, so a wrong count is reported ahead of a malformed
 * part.
 */
#include "core/foundation/DecodedJWT.h"

#include <utility>
#include <vector>

namespace qv {
namespace {

// Builds the text handed to the Error base class. It receives only the kind and the count, so the
// failing text cannot reach it.
std::string caseText(DecodeError::Kind kind, std::size_t count) {
    switch (kind) {
    case DecodeError::Kind::invalidBase64Url:
        return "invalidBase64Url";
    case DecodeError::Kind::invalidJSON:
        return "invalidJSON";
    case DecodeError::Kind::invalidPartCount:
        return "invalidPartCount(" + std::to_string(count) + ")";
    }
    return "unknown";
}

// Gives the six-bit value 0 to 63, or -1 for a character outside the alphabet.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

DecodeError::DecodeError(Kind kind, std::string text, std::size_t partCount)
    : Error(std::string(kDecodeErrorDomain), static_cast<std::int64_t>(kind), caseText(kind, partCount)),
      kind_(kind), text_(std::move(text)), partCount_(partCount) {}

DecodeError DecodeError::invalidBase64Url(std::string part) {
    return DecodeError(Kind::invalidBase64Url, std::move(part), 0);
}

DecodeError DecodeError::invalidJSON(std::string part) {
    return DecodeError(Kind::invalidJSON, std::move(part), 0);
}

DecodeError DecodeError::invalidPartCount(std::string token, std::size_t count) {
    return DecodeError(Kind::invalidPartCount, std::move(token), count);
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    std::string base64(text);
    for (char& c : base64) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // The padding is computed over the whole text, skipped characters included.
    const std::size_t remainder = base64.size() % 4;
    if (remainder != 0)
        base64.append(4 - remainder, '=');

    Bytes bytes;
    // With the length now a multiple of four, three bytes per four characters is an upper bound,
    // so the loop never reallocates.
    bytes.reserve(base64.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t dataChars = 0;
    bool padding = false;
    for (char c : base64) {
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = base64Value(c);
        // This test comes before the padding test, so a line break after "=" is skipped and does
        // not fail the decode.
        if (value < 0)
            continue;
        if (padding)
            return std::nullopt; // data after padding
        // Bits already emitted are shifted up and finally off the top, which is harmless because
        // only the lowest `bits` bits are still pending. "TWE" (19, 22, 4) gives 77 with 4 bits
        // left, then 97 with 2 left, and those last 2 are dropped.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        ++dataChars;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // One character of a final group carries only six bits: no byte can end there.
    if (dataChars % 4 == 1)
        return std::nullopt;
    return bytes;
}

Json decodeJWTPart(const std::string& part) {
    auto bytes = base64UrlDecode(part);
    if (!bytes)
        throw DecodeError::invalidBase64Url(part);
    // With exceptions off, bad input yields a discarded value, so callers see a DecodeError and
    // not the JSON library's own exception. An empty part decodes to no bytes and fails here.
    Json value = Json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object())
        throw DecodeError::invalidJSON(part);
    return value;
}

DecodedJWT::DecodedJWT(const std::string& jwt) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the final part is pushed too: "a.b."
    // gives "a", "b" and "", and an empty text gives one empty part.
    for (std::size_t i = 0; i <= jwt.size(); ++i) {
        if (i == jwt.size() || jwt[i] == '.') {
            parts.push_back(jwt.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() != 3)
        throw DecodeError::invalidPartCount(jwt, parts.size());
    header = decodeJWTPart(parts[0]);
    body = decodeJWTPart(parts[1]);
    signature = parts[2];
    string = jwt;
}

} // namespace qv
