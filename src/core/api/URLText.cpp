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

// The position after the "//" that follows the scheme's colon at text[colon], or npos. Each slash may be
// escaped as a JSON text writes it ("https:\/\/", or "https:\\\/\\\/" in a JSON text inside another).
std::size_t afterSchemeSlashes(std::string_view text, std::size_t colon) {
    std::size_t i = colon + 1;
    for (int slash = 0; slash < 2; ++slash) {
        while (i < text.size() && text[i] == '\\') {
            ++i;
        }
        if (i == text.size() || text[i] != '/') {
            return std::string_view::npos;
        }
        ++i;
    }
    return i;
}

// Whether the URL that runs through text[i] ends before it: at a character that cannot be part of it in a
// log line or a JSON text, or at the escaped quote that closes a JSON string inside another.
bool endsURL(std::string_view text, std::size_t i) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>') {
        return true;
    }
    if (c == '\\') {
        const auto next = text.find_first_not_of('\\', i);
        return next != std::string_view::npos && (text[next] == '"' || text[next] == '\'');
    }
    return false;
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
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t colon = text.find(':');
    while (colon != std::string_view::npos) {
        const auto start = afterSchemeSlashes(text, colon);
        if (start == std::string_view::npos) {
            colon = text.find(':', colon + 1);
            continue;
        }
        auto end = start;
        while (end < text.size() && !endsURL(text, end)) {
            ++end;
        }
        std::string_view url = text.substr(start, end - start);
        out.append(text.substr(copied, start - copied));
        if (auto question = url.find('?'); question != std::string_view::npos) {
            out.append(url.substr(0, question + 1));
            out.append(kRedactedText);
        } else {
            out.append(url);
        }
        copied = end;
        colon = text.find(':', end);
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace qv
