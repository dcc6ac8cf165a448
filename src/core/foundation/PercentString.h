#pragma once

#include <string>

namespace qv {

/// A percentage on the 0-to-100 scale as text without decimals ("42%"), rounded half to even, with the digit
/// grouping of the process's current C++ locale and the percent sign after the number. Text for a value that
/// is not a finite number is "0%".
std::string percentString(double percent);

} // namespace qv
