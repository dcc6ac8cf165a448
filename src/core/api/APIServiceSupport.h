#pragma once

// Helpers shared by the backend client's source files; not part of its interface.

#include "core/foundation/QuorviaLogger.h"
#include "platform/base/Bytes.h"
#include "platform/base/Json.h"
#include "platform/base/Utf8Text.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::api_detail {

/// The one logger of the backend client (category "APIService").
const QuorviaLogger& logger();

/// True when `text` is well-formed UTF-8 (the platform's check, named here as the client's files call it).
using qv::isValidUtf8;
/// `text` with every byte that does not belong to a well-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8Repaired(std::string_view text);
/// The first `count` code points of well-formed UTF-8 `text`.
std::string firstCodePoints(std::string_view text, std::size_t count);

/// How much of a reply body one log line quotes, in code points.
inline constexpr std::size_t kLoggedReplyLimit = 2048;
/// A reply body (well-formed UTF-8) as a log line quotes it: at most `kLoggedReplyLimit` code points, with
/// the query of every URL in them redacted when `redactURLs`, followed by "... (N bytes)" when the body was
/// cut.
std::string loggedReply(std::string_view text, bool redactURLs);

/// A non-secret name of a token for log lines: "sha256:" and the first 8 hex digits of its SHA-256, so two
/// lines can be told to be about the same token without the token appearing in the log.
std::string tokenFingerprint(std::string_view token);

/// A reply body parsed as one JSON value (JsonError dataCorrupted when it is not JSON, an empty body
/// included).
Json parseBody(const Bytes& body);

/// The bundle's "api_endpoint" followed directly by `path`.
std::string apiURL(std::string_view path);

} // namespace qv::api_detail
