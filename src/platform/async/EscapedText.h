#pragma once

#include <string>
#include <string_view>

namespace qv {

// `text` as one line of plain characters: every control character (C0, DEL and, in UTF-8, C1) is written as
// an escape, "\n", "\r", "\t" or "\x1b" / "\u0085". Logged and reported values come from outside (links,
// replies, file names); unescaped, a newline in one would start a line of its own that reads as a genuine
// entry, and an escape sequence would drive the terminal that shows it. Every other byte, a backslash
// included, is kept as it is. Here, at the bottom of the libraries, so that the log and the reports on
// standard error below it escape alike.
std::string escapeControlCharacters(std::string_view text);

} // namespace qv
