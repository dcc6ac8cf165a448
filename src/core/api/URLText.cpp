#include "core/api/URLText.h"

#include "core/foundation/SecretRedaction.h"
#include "platform/net/URLParser.h"

#include <cctype>

namespace qv {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The decoded text, or the text as written when a "%" is not followed by two hex digits.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::string(text);
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Reads the text and counts every character it looks at, so the scan's work can be bounded by the text's
// length.
struct Scanner {
    std::string_view text;
    std::size_t examined = 0;

    char at(std::size_t i) {
        ++examined;
        return text[i];
    }
    std::size_t find(char c, std::size_t from) {
        for (std::size_t i = from; i < text.size(); ++i) {
            if (at(i) == c) {
                return i;
            }
        }
        return std::string_view::npos;
    }
    // The position after the run of backslashes that starts at i (i itself when there is none).
    std::size_t afterBackslashes(std::size_t i) {
        while (i < text.size() && at(i) == '\\') {
            ++i;
        }
        return i;
    }
};

// The position after the "//" that follows the scheme's colon at text[colon], or npos. Each slash may be
// escaped as a JSON text writes it ("https:\/\/", or "https:\\\/\\\/" in a JSON text inside another).
std::size_t afterSchemeSlashes(Scanner& scan, std::size_t colon) {
    std::size_t i = colon + 1;
    for (int slash = 0; slash < 2; ++slash) {
        i = scan.afterBackslashes(i);
        if (i == scan.text.size() || scan.at(i) != '/') {
            return std::string_view::npos;
        }
        ++i;
    }
    return i;
}

// The end of the URL that starts at text[start]: the first character that cannot be part of it in a log line
// or a JSON text, or the run of backslashes that escapes the quote closing a JSON string inside another. A
// run of backslashes is read once, whatever its length.
std::size_t urlEnd(Scanner& scan, std::size_t start) {
    std::size_t i = start;
    while (i < scan.text.size()) {
        const char c = scan.at(i);
        if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>') {
            return i;
        }
        if (c == '\\') {
            const std::size_t next = scan.afterBackslashes(i + 1);
            if (next < scan.text.size()) {
                const char after = scan.at(next);
                if (after == '"' || after == '\'') {
                    return i;
                }
            }
            i = next;
            continue;
        }
        ++i;
    }
    return i;
}

} // namespace

bool isValidURL(std::string_view text) {
    return parseURL(text, URLSchemes::any).has_value();
}

std::vector<QueryItem> queryItems(std::string_view url) {
    auto question = url.find('?');
    if (question == std::string_view::npos) {
        return {};
    }
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    std::vector<QueryItem> items;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        std::string_view item = query.substr(start, end - start);
        auto equals = item.find('=');
        if (equals == std::string_view::npos) {
            items.push_back({percentDecoded(item), std::nullopt});
        } else {
            items.push_back(
                {percentDecoded(item.substr(0, equals)), percentDecoded(item.substr(equals + 1))});
        }
        start = end + 1;
    }
    return items;
}

std::optional<std::string> urlWithQueryItems(std::string_view url, const std::vector<QueryItem>& items) {
    if (!isValidURL(url)) {
        return std::nullopt;
    }
    std::string_view fragment;
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        fragment = url.substr(hash);
        url = url.substr(0, hash);
    }
    url = url.substr(0, url.find('?'));
    std::string out(url);
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? '?' : '&';
        out += percentEncodeComponent(items[i].name);
        if (items[i].value) {
            out += '=';
            out += percentEncodeComponent(*items[i].value);
        }
    }
    out += fragment;
    return out;
}

std::string redactURLQueries(std::string_view text) {
    return redactURLQueries(text, nullptr);
}

std::string redactURLQueries(std::string_view text, std::size_t* examined) {
    Scanner scan{text};
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t colon = scan.find(':', 0);
    while (colon != std::string_view::npos) {
        const auto start = afterSchemeSlashes(scan, colon);
        if (start == std::string_view::npos) {
            colon = scan.find(':', colon + 1);
            continue;
        }
        const auto end = urlEnd(scan, start);
        std::string_view url = text.substr(start, end - start);
        out.append(text.substr(copied, start - copied));
        if (auto question = url.find('?'); question != std::string_view::npos) {
            out.append(url.substr(0, question + 1));
            out.append(kRedactedText);
        } else {
            out.append(url);
        }
        copied = end;
        colon = scan.find(':', end);
    }
    out.append(text.substr(copied));
    if (examined) {
        *examined = scan.examined;
    }
    return out;
}

} // namespace qv
