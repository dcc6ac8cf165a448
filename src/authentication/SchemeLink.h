#pragma once

// The program's own links ("quorvia://auth?...", "quorviadev://open?..."), read exactly as written: the
// scheme and host are compared case-sensitively, so they are taken apart here rather than by a parser that
// folds case.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct SchemeLink {
    /// As written, before the first ":".
    std::string scheme;
    /// The authority after "//" up to "/", "?" or "#" (without user information or port), as written;
    /// absent when the link has no "//".
    std::optional<std::string> host;
};

/// The scheme and host of `url`; nothing when it has no scheme.
std::optional<SchemeLink> parseSchemeLink(std::string_view url);

/// What of a link may be logged: its scheme, host and the names of its query items, never their values
/// ("quorvia://auth?user_id&token&state"). A sign-in link's token is a secret, and log lines travel on to
/// the report service.
std::string linkForLog(std::string_view url);

} // namespace qv
