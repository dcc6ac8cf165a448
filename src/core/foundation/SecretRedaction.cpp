/*
 * Strips credentials from text in three passes, each building a new string from the output of the
 * one before. The first finds values by the name beside them, the second finds what follows the
 * word bearer, and the third recognises dotted tokens by their shape alone, wherever they stand.
 * Text that a pass does not match is copied as it is, so the surrounding message stays readable.
 * The passes share only small character tests and keep no state between calls.
 */
#include "core/foundation/SecretRedaction.h"

#include <array>
#include <cctype>
#include <vector>

namespace qv {
namespace {

// Names whose values are credentials wherever they appear as a query item, form field or JSON member.
constexpr std::array<std::string_view, 10> kSecretKeys = {
    "x-amz-security-token", "x-amz-credential", "x-amz-signature", "refresh_token", "access_token",
    "refreshToken",         "accessToken",      "id_token",        "signature",     "token",
};

// The cast is needed because isalnum is undefined for negative char values, which bytes outside
// ASCII can give.
bool isBase64UrlChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Hyphen and underscore join words, so "token" is not found inside "my-token" or "my_token".
bool isWordChar(char c) {
    return isBase64UrlChar(c);
}

// Needs at <= text.size(), since the unsigned subtraction would wrap otherwise.
bool equalsIgnoringCase(std::string_view text, size_t at, std::string_view word) {
    if (text.size() - at < word.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(word[i])))
            return false;
    }
    return true;
}

bool isValueDelimiter(char c) {
    switch (c) {
    case '&':
    case '"':
    case '\'':
    case ',':
    case ';':
    case '}':
    case ')':
    case ']':
    case '<':
    case '>':
        return true;
    default:
        return std::isspace(static_cast<unsigned char>(c)) != 0;
    }
}

// "key=value" anywhere, and "\"key\": value" (a JSON member); a bare "key: value" is prose, not a credential.
std::string redactKeyValues(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    // In "token=abc&x=1" the key matches at 0, p moves past the equals sign to 6 and end stops at
    // the ampersand, 9, giving "token=<redacted>&x=1".
    while (i < text.size()) {
        bool matched = false;
        if (i == 0 || !isWordChar(text[i - 1])) {
            const bool quotedKey = i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'');
            for (std::string_view key : kSecretKeys) {
                if (!equalsIgnoringCase(text, i, key))
                    continue;
                size_t p = i + key.size();
                // A longer word such as "tokens" is not this key, but a later entry may still
                // match.
                if (p < text.size() && isWordChar(text[p]))
                    continue;
                bool closedQuote = false;
                // Only the same quote character that opened the name closes it, and only then is a
                // colon accepted below.
                if (quotedKey && p < text.size() && text[p] == text[i - 1]) {
                    closedQuote = true;
                    ++p;
                }
                while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
                    ++p;
                if (p >= text.size() || !(text[p] == '=' || (text[p] == ':' && closedQuote)))
                    continue;
                ++p;
                while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
                    ++p;
                char quote = 0;
                if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
                    quote = text[p];
                    ++p;
                }
                size_t end = p;
                if (quote != 0) {
                    while (end < text.size() && text[end] != quote)
                        ++end;
                } else {
                    while (end < text.size() && !isValueDelimiter(text[end]))
                        ++end;
                }
                // An empty value holds nothing to hide, so no marker is written.
                if (end == p)
                    continue;
                out.append(text.substr(i, p - i));
                out.append(kRedactedText);
                // Resuming at end leaves the delimiter or closing quote to be copied by the next
                // round.
                i = end;
                matched = true;
                break;
            }
        }
        if (!matched) {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

bool isBearerCredentialChar(char c) {
    return isBase64UrlChar(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

std::string redactBearer(std::string_view text) {
    static constexpr std::string_view kBearer = "bearer";
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if ((i == 0 || !isWordChar(text[i - 1])) && equalsIgnoringCase(text, i, kBearer)) {
            size_t p = i + kBearer.size();
            size_t spaceStart = p;
            while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
                ++p;
            size_t end = p;
            while (end < text.size() && isBearerCredentialChar(text[end]))
                ++end;
            // At least one space or tab and one credential character are required, so "bearer"
            // ending a sentence and "bearerabc" stay as they are.
            if (p > spaceStart && end > p && text.substr(p, end - p) != kRedactedText) {
                out.append(text.substr(i, p - i));
                out.append(kRedactedText);
                i = end;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

// A JSON object encoded as base64url starts with "e" and a character from the top of the alphabet.
bool looksLikeJsonObjectPart(std::string_view part) {
    if (part.size() < 10 || part[0] != 'e')
        return false;
    // The opening brace is 0x7B, 01111011: its first six bits are 30, "e", and its last two, 11,
    // put the second character at index 48 or above.
    char c = part[1];
    return (c >= 'w' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// With a JSON-like first part the third may be short or even empty, as in an unsigned token;
// without one, length is the only evidence, so all three parts must reach 16.
bool looksLikeToken(std::string_view a, std::string_view b, std::string_view c) {
    if (looksLikeJsonObjectPart(a) && b.size() >= 2)
        return true;
    return a.size() >= 16 && b.size() >= 16 && c.size() >= 16;
}

void redactTokensInRun(std::string_view run, std::string& out) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The extra round at run.size() stores the last part, and empty parts are kept so that
    // consecutive dots are reproduced.
    for (size_t i = 0; i <= run.size(); ++i) {
        if (i == run.size() || run[i] == '.') {
            parts.push_back(run.substr(start, i - start));
            start = i + 1;
        }
    }
    size_t i = 0;
    while (i < parts.size()) {
        // The window moves one part at a time, so a prefix does not hide a token:
        // "x.eyJhbGciOi.e30.sig" becomes "x.<redacted>".
        if (i + 2 < parts.size() && looksLikeToken(parts[i], parts[i + 1], parts[i + 2])) {
            out.append(kRedactedText);
            i += 3;
        } else {
            out.append(parts[i]);
            ++i;
        }
        if (i < parts.size())
            out.push_back('.');
    }
}

std::string redactTokens(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (!isBase64UrlChar(text[i]) && text[i] != '.') {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && (isBase64UrlChar(text[end]) || text[end] == '.'))
            ++end;
        redactTokensInRun(text.substr(i, end - i), out);
        i = end;
    }
    return out;
}

} // namespace

std::string redactSecrets(std::string_view text) {
    // Markers survive the later passes: the angle bracket is neither a credential nor a token
    // character, and the word between the brackets has no dots.
    return redactTokens(redactBearer(redactKeyValues(text)));
}

} // namespace qv
