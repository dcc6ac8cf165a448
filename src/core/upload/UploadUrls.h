#pragma once

#include <string>

namespace qv {

/// Whether text parses as an absolute URL (scheme and the rest), as storage addresses must.
bool parsesAsURL(const std::string& text);

} // namespace qv
