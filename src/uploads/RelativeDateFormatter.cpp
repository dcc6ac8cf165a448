/*
 * Words the distance between two dates in its largest fitting unit, rounded down, such as "3 days
 * ago" or "in 1 hour".
 */
#include "uploads/RelativeDateFormatter.h"

#include <cmath>
#include <cstdint>

namespace qv {

std::string RelativeDateFormatter::text(Date date, Date now) {
    struct Unit {
        const char* name;
        double seconds;
    };
    static constexpr Unit kUnits[] = {
        {"year", 365.0 * 86400.0}, {"month", 30.0 * 86400.0}, {"week", 7.0 * 86400.0}, {"day", 86400.0},
        {"hour", 3600.0},          {"minute", 60.0},          {"second", 1.0}};
    const double delta = date.timeIntervalSince(now);
    const double distance = std::fabs(delta);
    const Unit* unit = &kUnits[6];
    // Units run from largest to smallest, so the first fit wins: 13 days gives "1 week". Below one
    // second the preset "second" remains.
    for (const Unit& candidate : kUnits) {
        if (distance >= candidate.seconds) {
            unit = &candidate;
            break;
        }
    }
    const auto count = static_cast<std::int64_t>(std::floor(distance / unit->seconds));
    std::string amount = std::to_string(count) + " " + unit->name + (count == 1 ? "" : "s");
    // A count of zero takes the "in" form even for a past date: 0.4 seconds ago reads "in 0
    // seconds".
    return delta < 0 && count > 0 ? amount + " ago" : "in " + amount;
}

} // namespace qv
