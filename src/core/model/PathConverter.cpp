#include "core/model/PathConverter.h"

#include "platform/base/Utf8Text.h"

#include <cstdint>

namespace qv::PathConverter {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the valid %XX escapes of a URL's path and keeps a "%" that starts no escape, as the platform's URL
// parser does after it has escaped such a "%" itself.
std::optional<std::string> decodeUrlPath(std::string_view path) {
    std::string result;
    result.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%' && i + 2 < path.size() && hexValue(path[i + 1]) >= 0 &&
            hexValue(path[i + 2]) >= 0) {
            result.push_back(static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2])));
            i += 2;
        } else {
            result.push_back(path[i]);
        }
    }
    if (!isValidUtf8(result))
        return std::nullopt;
    return result;
}

bool startsWithFileScheme(std::string_view text) {
    constexpr std::string_view scheme = "file:";
    if (text.size() < scheme.size())
        return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

// The decoded path of a "file:" URL string, or nothing when the text is no URL the parser accepts (control
// characters, or escapes that decode to something other than UTF-8).
std::optional<std::string> fileUrlPath(std::string_view url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return std::nullopt;
    std::string_view rest = url.substr(5);
    if (rest.starts_with("//")) {
        // The authority (host) is not part of the path.
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    const auto pathEnd = rest.find_first_of("?#");
    if (pathEnd != std::string_view::npos)
        rest = rest.substr(0, pathEnd);
    return decodeUrlPath(rest);
}

} // namespace

std::string fileSystemPath(std::string_view value) {
    if (!startsWithFileScheme(value))
        return std::string(value);
    if (auto path = fileUrlPath(value))
        return *path;
    return std::string(value);
}

std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0)
            return std::nullopt;
        result.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    if (!isValidUtf8(result))
        return std::nullopt;
    return result;
}

std::string normalizedPath(std::string_view value) {
    // A plain path is the file's real name: a folder may be called "100%41" and must stay that way, or its
    // parts would look missing and never upload. Only "file:" URL strings carry percent escapes.
    if (!startsWithFileScheme(value) || value.find('%') == std::string_view::npos)
        return fileSystemPath(value);
    if (auto decoded = removingPercentEncoding(value))
        return fileSystemPath(*decoded);
    return fileSystemPath(value);
}

} // namespace qv::PathConverter
