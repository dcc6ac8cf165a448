/*
 * Gives the backend client its logger, its request addresses and body parsing, and the text
 * handling that prepares replies and tokens for log lines. The text walkers step by
 * utf8SequenceLength and treat 0 as a byte that starts no well-formed sequence.
 */
#include "core/api/APIServiceSupport.h"

#include "core/api/URLText.h"
#include "core/foundation/Env.h"
#include "platform/security/Crypto.h"

#include <cstdio>

namespace qv::api_detail {

const QuorviaLogger& logger() {
    // Never freed, so code that logs during static destruction still finds it.
    static const auto* instance = new QuorviaLogger("APIService");
    return *instance;
}

std::string utf8Repaired(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so two stray bytes in a row give two U+FFFD.
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string firstCodePoints(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
        auto length = utf8SequenceLength(text, i);
        i += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, i));
}

std::string loggedReply(std::string_view text, bool redactURLs) {
    std::string quoted = firstCodePoints(text, kLoggedReplyLimit);
    // Measured before the redaction, which can change the length of the quoted text.
    const bool cut = quoted.size() < text.size();
    if (redactURLs) {
        quoted = redactURLQueries(quoted);
    }
    if (cut) {
        quoted += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return quoted;
}

std::string tokenFingerprint(std::string_view token) {
    const Sha256Digest digest = sha256(token);
    // Four digest bytes at two hex digits each, plus the terminating null.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
    return std::string("sha256:") + hex;
}

Json parseBody(const Bytes& body) {
    return json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::string apiURL(std::string_view path) {
    return Env::value(InfoPlistKey::ApiEndpoint) + std::string(path);
}

} // namespace qv::api_detail
