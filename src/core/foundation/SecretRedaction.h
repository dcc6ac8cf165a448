#pragma once

#include <string>
#include <string_view>

namespace qv {

/// The text that stands in place of a removed secret.
inline constexpr std::string_view kRedactedText = "<redacted>";

/// Returns `text` with every secret-looking value replaced by `kRedactedText`.
///
/// QuorviaLogger runs every message through this before it reaches the log sink, standard output, the report
/// service or a remote hook, because messages are written in the clear and mirrored off the machine. It
/// removes:
/// - JSON Web Tokens: three dot-separated base64url parts whose first part is a base64url JSON object (it
/// begins
///   "e" followed by one of "w-z", "0-9", "-", "_"), and any three dot-separated base64url parts of 16 or
///   more characters each;
/// - the credential after "Bearer " (any letter case);
/// - the value of query items, form fields, header-like "key: value" pairs and JSON members named "token",
///   "access_token", "refresh_token", "id_token", "accessToken", "refreshToken", "X-Amz-Signature",
///   "X-Amz-Credential", "X-Amz-Security-Token" or "Signature" (names compared without letter case).
/// Everything else is returned unchanged; the function is pure and safe on any thread.
std::string redactSecrets(std::string_view text);

} // namespace qv
