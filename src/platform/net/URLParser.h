#pragma once

// The program's one URL parser (libcurl's URL API): everything that needs to know whether text is a URL, or
// what its scheme, host and port are, asks here.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// The parts of a parsed URL that decide where a request goes.
struct URLParts {
    std::string scheme; // lower case
    std::string host;   // lower case; empty for a URL without a host ("file:///tmp/a")
    std::string port;   // as written, else the scheme's default; empty when the scheme has none
};

/// Which schemes parseURL accepts: those the HTTP session can speak (and libcurl knows), or any.
enum class URLSchemes { supported, any };

/// The parts of an absolute URL, or none when `text` does not parse as one (no scheme, an http(s) URL without
/// a host, a scheme outside `schemes`, spaces or control characters).
std::optional<URLParts> parseURL(std::string_view text, URLSchemes schemes = URLSchemes::supported);

/// Whether a redirect from `from` to `to` may be followed: only to http(s), never from https down to http,
/// and a request that carries credentials only to the same scheme, host and port.
bool isRedirectAllowed(std::string_view from, std::string_view to, bool carriesCredentials);

} // namespace qv
