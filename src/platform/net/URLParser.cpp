/*
 * Splits URLs into scheme, host and port with libcurl's parser and decides from those parts
 * whether a redirect may be followed. A URL that does not parse yields no parts, and the redirect
 * is then refused.
 */
#include "platform/net/URLParser.h"

#include "platform/base/AsciiText.h"

#include "platform/net/Libcurl.h"

#include <memory>

namespace qv {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { libcurl().curl_url_cleanup(handle); }
};

struct CurlTextDeleter {
    void operator()(char* text) const { libcurl().curl_free(text); }
};

// The part, or empty when the URL has none.
std::string urlPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* raw = nullptr;
    if (libcurl().curl_url_get(handle, part, &raw, flags) != CURLUE_OK) {
        return {};
    }
    // libcurl allocated the text, so it goes back through curl_free.
    const std::unique_ptr<char, CurlTextDeleter> text(raw);
    return text ? std::string(text.get()) : std::string();
}

} // namespace

std::optional<URLParts> parseURL(std::string_view text, URLSchemes schemes) {
    const std::unique_ptr<CURLU, URLHandleDeleter> handle(libcurl().curl_url());
    if (!handle) {
        return std::nullopt;
    }
    // libcurl needs a terminated string, which a string_view does not guarantee.
    const std::string copy(text);
    const unsigned flags = schemes == URLSchemes::any ? CURLU_NON_SUPPORT_SCHEME : 0;
    if (libcurl().curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK) {
        return std::nullopt;
    }
    // Lower-casing and filling in the default port make equal origins compare equal: an https URL
    // without a port gives 443, just like one that spells it out.
    return URLParts{asciiLowercased(urlPart(handle.get(), CURLUPART_SCHEME)),
                    asciiLowercased(urlPart(handle.get(), CURLUPART_HOST)),
                    urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

bool isRedirectAllowed(std::string_view from, std::string_view to, bool carriesCredentials) {
    const auto current = parseURL(from);
    const auto target = parseURL(to);
    if (!current || !target || (target->scheme != "http" && target->scheme != "https")) {
        return false;
    }
    // Whatever the request carries, a secure exchange is never continued in the clear.
    if (current->scheme == "https" && target->scheme != "https") {
        return false;
    }
    if (!carriesCredentials) {
        return true;
    }
    // With credentials even a step from http to https on the same host is refused, since the
    // schemes differ.
    return current->scheme == target->scheme && current->host == target->host &&
           current->port == target->port;
}

} // namespace qv
