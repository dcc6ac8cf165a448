#pragma once

// The few URL operations the backend client needs, on URL text.

#include "core/foundation/WebsiteURL.h" // percentEncodeComponent

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

/// One item of a URL's query, in the order written. `value` is absent for an item written as a bare name.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

/// True when `text` parses as an absolute URL (scheme, and for http(s) a host).
bool isValidURL(std::string_view text);

/// The query items of a URL: the text after the first "?" up to any "#", split at "&" and then at the first
/// "="; names and values are percent-decoded ("+" stays "+"), text whose decoding fails is kept as written.
/// Nothing when the URL has no query.
std::vector<QueryItem> queryItems(std::string_view url);

/// `url` with its query replaced by `items` (values percent-encoded; absent values written as bare names).
/// Any fragment is kept. Nothing when `url` is not a valid URL.
std::optional<std::string> urlWithQueryItems(std::string_view url, const std::vector<QueryItem>& items);

/// `text` with the query of every http(s) URL in it replaced by "<redacted>": presigned storage URLs carry
/// their credential and signature in the query. A URL is also found with its slashes escaped as a JSON text
/// writes them ("https:\/\/host\/key?..."), once or more. The work is linear in the text's length.
std::string redactURLQueries(std::string_view text);
/// The same, also telling how many characters the scan examined (a reply is logged through this, so its work
/// must stay bounded by a small multiple of the length whatever the reply holds).
std::string redactURLQueries(std::string_view text, std::size_t* examined);

} // namespace qv
