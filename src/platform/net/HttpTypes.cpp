/*
 * Compares, stores and looks up HTTP header fields, and builds the URL loading errors that the
 * transfer code reports. Headers sit in a plain sequence of name and value pairs, so insertion
 * order and the spelling of names survive, and each lookup is a linear scan that ignores ASCII
 * case. Replacing and appending are separate operations: a name may occur several times, and
 * reading it joins the occurrences. Errors get their text from the code alone, and carry the
 * failing URL without its query or fragment.
 */
#include "platform/net/HttpTypes.h"

#include <algorithm>

namespace qv {

// Folds only A to Z, independent of locale; other bytes must match exactly. The size check must
// come first, because std::equal reads as many characters from b as a has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Goes through set(), so a repeated name keeps its first position and spelling but takes the last
// value: {"A", "1"}, {"a", "2"} leaves the single entry A with 2.
HttpHeaders::HttpHeaders(std::initializer_list<Entry> entries) {
    for (const auto& [name, value] : entries) {
        set(name, value);
    }
}

void HttpHeaders::set(std::string_view name, std::string value) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
    if (it == entries_.end()) {
        entries_.emplace_back(std::string(name), std::move(value));
        return;
    }
    it->second = std::move(value);
    // Starts after the updated entry so that it survives; later duplicates left by add() would
    // otherwise still be joined into value().
    entries_.erase(std::remove_if(std::next(it), entries_.end(),
                                  [&](const Entry& e) { return equalsIgnoringCase(e.first, name); }),
                   entries_.end());
}

// Keeps existing entries of the same name, unlike set().
void HttpHeaders::add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return equalsIgnoringCase(e.first, name); }),
                   entries_.end());
}

// Returns nullopt for an absent name, but an empty string for a header present with an empty
// value. Entries "a" and "b" give "a, b", in stored order.
std::optional<std::string> HttpHeaders::value(std::string_view name) const {
    std::optional<std::string> joined;
    for (const auto& [n, v] : entries_) {
        if (!equalsIgnoringCase(n, name)) {
            continue;
        }
        // Tests whether an entry was found, not whether its text is empty, so an empty first value
        // still gets a separator after it.
        if (joined) {
            *joined += ", ";
            *joined += v;
        } else {
            joined = v;
        }
    }
    return joined;
}

bool HttpHeaders::contains(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return equalsIgnoringCase(e.first, name); });
}

std::string urlWithoutQuery(std::string_view url) {
    auto cut = url.find_first_of("?#");
    return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

namespace URLError {

std::string description(std::int64_t code) {
    switch (code) {
    case cancelled:
        return "cancelled";
    case badURL:
        return "bad URL";
    case timedOut:
        // The HttpSession contract promises that this text contains "timed out"; keep those words
        // when rewording.
        return "The request timed out.";
    case unsupportedURL:
        return "unsupported URL";
    case cannotFindHost:
        return "A server with the specified hostname could not be found.";
    case cannotConnectToHost:
        return "Could not connect to the server.";
    case networkConnectionLost:
        return "The network connection was lost.";
    case httpTooManyRedirects:
        return "too many HTTP redirects";
    case notConnectedToInternet:
        return "The Internet connection appears to be offline.";
    case badServerResponse:
        return "The server returned an invalid response.";
    case requestBodyStreamExhausted:
        return "The request body stream was exhausted.";
    case fileDoesNotExist:
        return "The file doesn’t exist.";
    case noPermissionsToReadFile:
        return "The file couldn’t be opened because you don’t have permission to view it.";
    case secureConnectionFailed:
        return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case serverCertificateUntrusted:
        return "The certificate for this server is invalid.";
    case cannotOpenFile:
        return "The file couldn’t be opened.";
    default:
        return "An unknown error occurred.";
    }
}

// An empty URL leaves the key out of userInfo, and an empty reason becomes an absent one, so
// readers of the error must allow for both.
Error make(std::int64_t code, std::string_view failingURL, std::string failureReason) {
    nlohmann::json userInfo = nlohmann::json::object();
    if (!failingURL.empty()) {
        userInfo[std::string(kFailingURLKey)] = urlWithoutQuery(failingURL);
    }
    std::optional<std::string> reason;
    if (!failureReason.empty()) {
        reason = std::move(failureReason);
    }
    return Error(std::string(kDomain), code, description(code), std::move(reason), nullptr,
                 std::move(userInfo));
}

// Matches on the domain as well, since the same number can mean something else in another domain.
bool is(const Error& error, std::int64_t code) noexcept {
    return error.is(kDomain, code);
}

} // namespace URLError

} // namespace qv
