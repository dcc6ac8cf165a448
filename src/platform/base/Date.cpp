#include "platform/base/Date.h"

#include "platform/async/Clock.h"
#include "platform/base/DateText.h"

namespace qv {

namespace {
// The reference date as a system-clock time point, so conversions subtract integers before going to double.
constexpr std::chrono::system_clock::time_point kReferenceTimePoint{
    std::chrono::seconds(static_cast<std::int64_t>(Date::kReferenceDateUnixSeconds))};
} // namespace

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    return Date(std::chrono::duration<double>(tp - kReferenceTimePoint).count());
}

Date Date::now() {
    return fromTimePoint(std::chrono::system_clock::now());
}

Date Date::now(const Clock& clock) {
    return fromTimePoint(clock.wallNow());
}

std::chrono::system_clock::time_point Date::toTimePoint() const {
    return kReferenceTimePoint +
           std::chrono::round<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds_));
}

std::string Date::description() const {
    return formatDate(*this, DateTextForm::description);
}

} // namespace qv
