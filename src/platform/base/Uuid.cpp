/*
 * Makes random UUID text through libuuid and checks the shape of such text, without looking at its
 * version or variant digits.
 */
#include "platform/base/Uuid.h"

#include <uuid/uuid.h>

namespace qv {

std::string makeUUIDString() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters plus the terminating NUL, which the returned string leaves out.
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string(text, 36);
}

bool isUUIDString(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) {
            return false;
        }
    }
    return true;
}

} // namespace qv
