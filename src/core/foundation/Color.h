#pragma once

#include <optional>
#include <string_view>

namespace qv {

/// An RGB colour with alpha, each component from 0 to 1. The UI layer turns it into its own colour type.
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

/// Parses "RRGGBB" or "RRGGBBAA", optionally preceded by "#": every one of the 6 or 8 characters must be a
/// hexadecimal digit (either case); anything else gives nothing.
std::optional<Rgba> colorFromHex(std::string_view text);

} // namespace qv
