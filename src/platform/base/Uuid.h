#pragma once

#include <string>
#include <string_view>

namespace qv {

// A new random (version 4) UUID as upper-case text in the 8-4-4-4-12 form,
// e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string makeUUIDString();

// True when text is a UUID in the 8-4-4-4-12 hexadecimal form (either case).
bool isUUIDString(std::string_view text);

} // namespace qv
