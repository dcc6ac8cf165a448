/*
 * Packs the hexadecimal digits into one 32-bit number, then slices the bytes out of it as colour
 * components.
 */
#include "core/foundation/Color.h"

#include <cstdint>

namespace qv {

std::optional<Rgba> colorFromHex(std::string_view text) {
    if (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    if (text.size() != 6 && text.size() != 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt; // a partly numeric text is not a colour
        // Eight digits of four bits exactly fill the 32 bits, so the length check above also rules
        // out overflow.
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    auto component = [&](int shift) {
        return static_cast<double>((value >> shift) & 0xFF) / 255.0;
    };
    // Red starts at bit 24 with eight digits but at bit 16 with six: "FF8000" gives 1.0, 128/255
    // and 0, with alpha 1.
    if (text.size() == 8)
        return Rgba{component(24), component(16), component(8), component(0)};
    return Rgba{component(16), component(8), component(0), 1.0};
}

} // namespace qv
