#pragma once

// Turns stored path values (plain paths, "file:" URL strings, percent-escaped text) into plain file-system
// paths before a file is touched. Pure; safe from any thread; never touches the disk.

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::PathConverter {

// A string whose lower-cased form begins with "file:" is parsed as a file URL and reduced to its decoded path
// (the host, query and fragment left out); when it does not parse as a URL it comes back unchanged. Any other
// string comes back unchanged.
std::string fileSystemPath(std::string_view value);
inline std::string fileSystemPath(const std::string& value) {
    return fileSystemPath(std::string_view(value));
}
inline std::string fileSystemPath(const char* value) {
    return fileSystemPath(std::string_view(value));
}

// A file location (the program's form of a file URL) gives its path.
inline std::string fileSystemPath(const std::filesystem::path& value) {
    return value.string();
}

// Any value that is neither text nor a file location gives the empty text.
template <class T>
requires(!std::convertible_to<const T&, std::string_view> &&
         !std::same_as<std::remove_cvref_t<T>, std::filesystem::path>) std::string fileSystemPath(const T&) {
    return {};
}

// The entry point for stored path strings. A plain path comes back unchanged ("%" is a legal file-name
// character); a "file:" URL string is percent-decoded first (kept as it was when an escape is not a valid
// percent-encoded UTF-8 sequence) and then goes through fileSystemPath.
std::string normalizedPath(std::string_view value);

// The percent-decoded form of text, or nothing when an escape is malformed or the bytes are not valid UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

} // namespace qv::PathConverter
