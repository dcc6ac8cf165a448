/*
 * Splits a link into scheme and host without changing case, and builds the form of it that may be
 * logged. linkForLog relies on parseSchemeLink for the front part and adds the query names alone.
 */
#include "authentication/SchemeLink.h"

#include "core/api/URLText.h"

#include <cctype>

namespace qv {

std::optional<SchemeLink> parseSchemeLink(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    SchemeLink link;
    link.scheme = std::string(url.substr(0, colon));
    // The scheme is not empty here, as a colon at position 0 was refused. The cast matters: the
    // ctype functions are undefined for negative char values.
    if (!std::isalpha(static_cast<unsigned char>(link.scheme[0]))) {
        return std::nullopt;
    }
    for (char c : link.scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        return link;
    }
    rest.remove_prefix(2);
    // Cuts in order, user information before port, since user information may hold a colon itself:
    // "me:pw@auth:80/x" becomes "me:pw@auth:80", then "auth:80", then "auth".
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (auto port = authority.find(':'); port != std::string_view::npos) {
        authority = authority.substr(0, port);
    }
    if (!authority.empty()) {
        link.host = std::string(authority);
    }
    return link;
}

std::string linkForLog(std::string_view url) {
    auto link = parseSchemeLink(url);
    if (!link) {
        return "<not a link>";
    }
    std::string text = link->scheme + ":";
    if (link->host) {
        text += "//" + *link->host;
    }
    const auto items = queryItems(url);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Names are encoded again so that a "&" or "=" inside one cannot pass for a separator in
        // the log.
        text += (i == 0 ? "?" : "&") + percentEncodeComponent(items[i].name);
    }
    return text;
}

} // namespace qv
