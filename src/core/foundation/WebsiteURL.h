#pragma once

// Addresses of website pages built from data: a share id, a workspace name or a recording id is text from the
// queue or the backend, so each one must stay a single path segment and the result must stay on the site.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

/// Percent-encodes every byte outside RFC 3986's unreserved set (letters, digits, "-", ".", "_", "~"), so the
/// text stays one path segment or one query value whatever it holds ("a/b?c" -> "a%2Fb%3Fc").
std::string percentEncodeComponent(std::string_view text);

/// The address of one page below a website base ("https://site.example", "https://site.example/share/").
class WebsiteURL {
public:
    using QueryItems = std::vector<std::pair<std::string, std::string>>;

    /// `base` (one trailing "/" dropped) followed by "/" and each segment percent-encoded as one path
    /// segment, then "?" and the query items (names and values percent-encoded) when there are any. Nothing
    /// when the base is not an absolute http(s) URL with a host, or carries a query or fragment; when a
    /// segment is empty, "." or ".." (a browser would climb the path with it); or when the result does not
    /// parse with the base's scheme, host and port.
    static std::optional<std::string> page(std::string_view base, const std::vector<std::string>& segments,
                                           const QueryItems& query = {});
};

} // namespace qv
