/*
 * Lower-cases by byte range, independent of locale: 'Q' becomes 'q', '7' stays '7'.
 */
#include "platform/base/AsciiText.h"

namespace qv {

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace qv
