#pragma once

#include "platform/base/Date.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The fixed text forms of dates used in stored and exchanged data. All are UTC, Gregorian, 24-hour, digits
// only (locale independent). Formatting truncates toward the past (never rounds up): 12:00:00.9999 ->
// "12:00:00.999", and -0.0004 s (before the reference date) -> "2000-12-31 23:59:59.999". Parsing is strict:
// the exact shape of the form, field ranges checked (month 1-12, day valid for the month, hour 0-23, minute
// and second 0-59); anything else gives nullopt.
enum class DateTextForm {
    // "yyyy-MM-dd HH:mm:ss.SSS", the database form (millisecond precision).
    databaseMillis,
    // "yyyy-MM-dd_HHmmss", the recording package folder name form.
    packageName,
    // "yyyy-MM-dd HH:mm:ss +0000", the default description of a date.
    description,
    // "yyyy-MM-ddTHH:mm:ssZ" (internet date-time, whole seconds). Parsing also accepts an offset
    // "+hh:mm"/"-hh:mm".
    iso8601,
    // "yyyy-MM-ddTHH:mm:ss.SSSZ". Parsing requires a fraction of 1 to 9 digits and accepts an offset as
    // above.
    iso8601Fractional,
};

std::string formatDate(Date date, DateTextForm form);
std::optional<Date> parseDate(std::string_view text, DateTextForm form);

} // namespace qv
