#pragma once

#include "platform/base/Bytes.h"
#include "platform/base/Error.h"
#include "platform/base/Json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// Why a text is not a three-part token with JSON header and payload.
///
/// The part or token text that failed is kept for code (`text()`), but it never appears in `what()` or
/// `description()`: those read as the case name alone ("invalidBase64Url", "invalidJSON",
/// "invalidPartCount(4)"), so a session token cannot leak into a log line or an alert through its decoding
/// error.
class DecodeError : public Error {
public:
    enum class Kind { invalidBase64Url = 0, invalidJSON = 1, invalidPartCount = 2 };

    /// A part is not valid base64url; `part` is the part as given.
    static DecodeError invalidBase64Url(std::string part);
    /// A part's bytes are not a JSON object; `part` is the part as given.
    static DecodeError invalidJSON(std::string part);
    /// The token does not have exactly three parts; `token` is the whole text as given.
    static DecodeError invalidPartCount(std::string token, std::size_t count);

    Kind kind() const noexcept { return kind_; }
    /// The part (or, for invalidPartCount, the whole token) exactly as given. A secret: never log it.
    const std::string& text() const noexcept { return text_; }
    /// The number of parts, for invalidPartCount; 0 otherwise.
    std::size_t partCount() const noexcept { return partCount_; }

private:
    DecodeError(Kind kind, std::string text, std::size_t partCount);

    Kind kind_;
    std::string text_;
    std::size_t partCount_;
};

inline constexpr std::string_view kDecodeErrorDomain = "QuorviaCore.DecodeError";

/// A session token split into its decoded header and claims. The signature and expiry are never checked: the
/// program only reads the claims ("userId", "email"). Deliberately has no stream or text form, because
/// `string` is the whole secret.
struct DecodedJWT {
    /// Splits `jwt` at every "." and decodes the first two parts; throws DecodeError.
    explicit DecodedJWT(const std::string& jwt);

    /// The decoded first part (always a JSON object).
    Json header;
    /// The decoded second part, the claims (always a JSON object).
    Json body;
    /// The third part unchanged; set by every successful decode (the empty text when the token ends in its
    /// second dot).
    std::optional<std::string> signature;
    /// The whole token text.
    std::string string;
};

/// Decodes one token part into its JSON object; throws DecodeError::invalidBase64Url or invalidJSON carrying
/// `part`.
Json decodeJWTPart(const std::string& part);

/// Decodes base64url text: "-" and "_" become "+" and "/", "=" padding is added up to a multiple of four
/// characters (counted over the whole text), and characters outside the base64 alphabet are skipped. Nothing
/// when the remaining characters are not base64 (a dangling single character, or "=" before data).
std::optional<Bytes> base64UrlDecode(std::string_view text);

} // namespace qv
