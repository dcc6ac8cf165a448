#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

/// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or 0 when the bytes there do not form
/// one: a stray continuation byte, a truncated sequence, an overlong form, a surrogate or a code point beyond
/// U+10FFFF.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);

/// True when `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

} // namespace qv
