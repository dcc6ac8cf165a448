#pragma once

#include "platform/base/Date.h"

#include <string>

namespace qv {

/// English relative times with full unit names, as the uploads window shows ages: "5 minutes ago",
/// "1 hour ago", "in 2 days". The largest whole unit of the distance is used (seconds, minutes, hours, days,
/// weeks, months of 30 days, years of 365 days); a distance under one second reads "in 0 seconds".
class RelativeDateFormatter {
public:
    static std::string text(Date date, Date now);
};

} // namespace qv
