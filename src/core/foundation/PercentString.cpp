#include "core/foundation/PercentString.h"

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

namespace qv {

std::string percentString(double percent) {
    if (!std::isfinite(percent))
        return "0%";
    double rounded = std::nearbyint(percent); // the default rounding mode: half to even
    if (rounded == 0)
        rounded = 0; // no "-0%"
    std::ostringstream out;
    out.imbue(std::locale());
    out << std::fixed << std::setprecision(0) << rounded << '%';
    return out.str();
}

} // namespace qv
