/*
 * Builds a page address by appending percent-encoded path segments and query items to an http or
 * https base, then parses the result to confirm that scheme, host and port are still those of the
 * base. Input that fails a check gives nullopt, not a repaired address.
 */
#include "core/foundation/WebsiteURL.h"

#include "platform/net/URLParser.h"

namespace qv {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isHttp(const URLParts& parts) {
    return (parts.scheme == "http" || parts.scheme == "https") && !parts.host.empty();
}

} // namespace

std::string percentEncodeComponent(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            out += c;
        } else {
            out += '%';
            // The high four bits come first: a space, 0x20, becomes %20.
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> WebsiteURL::page(std::string_view base, const std::vector<std::string>& segments,
                                            const QueryItems& query) {
    const std::optional<URLParts> site = parseURL(base);
    // After a question mark or hash in the base, appended segments would no longer belong to the
    // path.
    if (!site || !isHttp(*site) || base.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string text(base);
    if (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    for (const std::string& segment : segments) {
        // Dots pass the encoder unchanged, so "." and ".." would act as path steps; a slash within
        // a segment becomes %2F.
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        text += '/';
        text += percentEncodeComponent(segment);
    }
    for (std::size_t i = 0; i < query.size(); ++i) {
        text += i == 0 ? '?' : '&';
        text += percentEncodeComponent(query[i].first);
        text += '=';
        text += percentEncodeComponent(query[i].second);
    }
    const std::optional<URLParts> result = parseURL(text);
    if (!result || result->scheme != site->scheme || result->host != site->host ||
        result->port != site->port) {
        return std::nullopt;
    }
    return text;
}

} // namespace qv
