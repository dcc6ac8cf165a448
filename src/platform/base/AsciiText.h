#pragma once

#include <string>
#include <string_view>

namespace qv {

/// `text` with the ASCII letters A-Z lower-cased; every other byte is kept (identifiers, schemes, file
/// extensions and element names are ASCII, and UTF-8 text passes through unchanged).
std::string asciiLowercased(std::string_view text);

} // namespace qv
