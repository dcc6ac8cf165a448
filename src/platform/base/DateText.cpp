/*
 * Converts dates to and from fixed text forms. Formatting cuts the date to whole milliseconds,
 * splits them into calendar day and time of day, and prints the fields the form asks for. Parsing
 * moves one Scanner across the text: readDateTime takes the shared date and time part, each form
 * then reads its own ending, and the text must be used up. Both directions count from the same
 * reference day.
 */
#include "platform/base/DateText.h"

#include <cmath>
#include <cstdint>

#include <date/date.h>
#include <fmt/format.h>

namespace qv {

namespace {

using Millis = std::chrono::duration<std::int64_t, std::milli>;
constexpr date::sys_days kReferenceDay = date::sys_days(date::year(2001) / 1 / 1);

// Whole milliseconds since the reference date, truncated toward the past. A double that is the nearest
// representation of an exact millisecond just above it (e.g. 700000000.123 stored as ...122.99990) counts as
// that millisecond, so a parsed text formats back to itself; genuine sub-millisecond parts are cut.
std::int64_t truncatedMillis(double seconds) {
    // Where long double is wider than double, rounding of the product can't blur how near the
    // value is to the next millisecond.
    long double scaled = static_cast<long double>(seconds) * 1000.0L;
    long double floored = std::floor(scaled);
    // The gap between neighbouring doubles at this size, in seconds; fabs makes it the same for
    // dates before 2001. Times 2000 it is two gaps in milliseconds. Near 700000000 the gap is
    // about 1.2e-7 s, so only values within about 0.00024 ms of the next millisecond move up;
    // 700000000.1229 is 0.1 ms short and stays at .122.
    long double ulp = std::nextafter(std::fabs(seconds), INFINITY) - std::fabs(seconds);
    if (floored + 1.0L - scaled <= static_cast<long double>(ulp) * 2000.0L) {
        floored += 1.0L;
    }
    return static_cast<std::int64_t>(floored);
}

struct Fields {
    date::year_month_day ymd;
    date::hh_mm_ss<Millis> time;
};

Fields split(Date d) {
    auto tp = date::sys_time<Millis>(kReferenceDay) + Millis(truncatedMillis(d.secondsSinceReferenceDate()));
    // floor, not truncation toward zero, keeps the time of day non-negative before 2001: -1 ms
    // falls on day -1 with 86399999 ms left, that is 2000-12-31 23:59:59.999.
    auto day = date::floor<date::days>(tp);
    return Fields{date::year_month_day(day), date::hh_mm_ss<Millis>(tp - day)};
}

// A reader over fixed-shape text.
class Scanner {
public:
    // Keeps a view, so the text must outlive the scanner. A read that fails leaves the position
    // where it was, though digits may already have changed its output.
    explicit Scanner(std::string_view text) : text_(text) {}
    bool digits(std::size_t count, int& value) {
        if (pos_ + count > text_.size()) {
            return false;
        }
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text_[pos_ + i];
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return true;
    }
    bool literal(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool literal(std::string_view s) {
        // substr clamps at the end of the text, so a remainder that is too short compares unequal.
        if (text_.substr(pos_, s.size()) == s) {
            pos_ += s.size();
            return true;
        }
        return false;
    }
    // 1 to 9 digits of a decimal fraction, as seconds.
    bool fraction(double& value) {
        std::size_t start = pos_;
        std::int64_t n = 0;
        std::int64_t scale = 1;
        // The cap keeps n below 10^9; a tenth digit stays unread and makes the caller's zone read
        // fail. "25" gives 25 / 100 = 0.25.
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < 9) {
            n = n * 10 + (text_[pos_] - '0');
            scale *= 10;
            ++pos_;
        }
        if (pos_ == start) {
            return false;
        }
        value = static_cast<double>(n) / static_cast<double>(scale);
        return true;
    }
    bool atEnd() const { return pos_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Reads "yyyy-MM-dd<sep>HH<c>mm<c>ss"; returns whole seconds since the reference date.
std::optional<std::int64_t> readDateTime(Scanner& s, char dateTimeSeparator, bool timeColons) {
    int y, mo, d, h, mi, se;
    if (!s.digits(4, y) || !s.literal('-') || !s.digits(2, mo) || !s.literal('-') || !s.digits(2, d) ||
        !s.literal(dateTimeSeparator) || !s.digits(2, h) || (timeColons && !s.literal(':')) ||
        !s.digits(2, mi) || (timeColons && !s.literal(':')) || !s.digits(2, se)) {
        return std::nullopt;
    }
    date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                             date::day(static_cast<unsigned>(d))};
    // digits takes no sign, so only upper bounds need checking; ok() covers month and day, so
    // 2001-02-29 fails.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) {
        return std::nullopt;
    }
    auto days = (date::sys_days(ymd) - kReferenceDay).count();
    // Days before 2001 are negative while the time still adds: 2000-12-31 23:59:59 gives -86400 +
    // 86399 = -1.
    return static_cast<std::int64_t>(days) * 86400 + h * 3600 + mi * 60 + se;
}

// Reads "Z" or "+hh:mm"/"-hh:mm"; returns the offset east of UTC in seconds.
std::optional<int> readZone(Scanner& s) {
    if (s.literal('Z')) {
        return 0;
    }
    int sign = s.literal('+') ? 1 : (s.literal('-') ? -1 : 0);
    int h, m;
    if (sign == 0 || !s.digits(2, h) || !s.literal(':') || !s.digits(2, m) || h > 23 || m > 59) {
        return std::nullopt;
    }
    // The sign covers the minutes as well: "-05:30" gives -19800.
    return sign * (h * 3600 + m * 60);
}

} // namespace

std::string formatDate(Date date, DateTextForm form) {
    auto f = split(date);
    int y = static_cast<int>(f.ymd.year());
    unsigned mo = static_cast<unsigned>(f.ymd.month());
    unsigned d = static_cast<unsigned>(f.ymd.day());
    auto h = f.time.hours().count();
    auto mi = f.time.minutes().count();
    auto se = f.time.seconds().count();
    auto ms = f.time.subseconds().count();
    switch (form) {
    case DateTextForm::databaseMillis:
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", y, mo, d, h, mi, se, ms);
    case DateTextForm::packageName:
        return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}", y, mo, d, h, mi, se);
    case DateTextForm::description:
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", y, mo, d, h, mi, se);
    case DateTextForm::iso8601:
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, se);
    case DateTextForm::iso8601Fractional:
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, mo, d, h, mi, se, ms);
    }
    return {};
}

std::optional<Date> parseDate(std::string_view text, DateTextForm form) {
    Scanner s(text);
    switch (form) {
    case DateTextForm::databaseMillis: {
        auto seconds = readDateTime(s, ' ', true);
        int ms;
        if (!seconds || !s.literal('.') || !s.digits(3, ms) || !s.atEnd()) {
            return std::nullopt;
        }
        // Integer milliseconds first, then one rounding to double: the nearest double to the exact instant.
        return Date(static_cast<double>(*seconds * 1000 + ms) / 1000.0);
    }
    case DateTextForm::packageName: {
        auto seconds = readDateTime(s, '_', false);
        if (!seconds || !s.atEnd()) {
            return std::nullopt;
        }
        return Date(static_cast<double>(*seconds));
    }
    case DateTextForm::description: {
        auto seconds = readDateTime(s, ' ', true);
        if (!seconds || !s.literal(" +0000") || !s.atEnd()) {
            return std::nullopt;
        }
        return Date(static_cast<double>(*seconds));
    }
    case DateTextForm::iso8601:
    case DateTextForm::iso8601Fractional: {
        auto seconds = readDateTime(s, 'T', true);
        if (!seconds) {
            return std::nullopt;
        }
        double fraction = 0;
        // The plain form skips this, so a '.' there reaches readZone and fails.
        if (form == DateTextForm::iso8601Fractional && (!s.literal('.') || !s.fraction(fraction))) {
            return std::nullopt;
        }
        auto zone = readZone(s);
        if (!zone || !s.atEnd()) {
            return std::nullopt;
        }
        // An offset east is subtracted to reach UTC: 12:00:00+02:00 becomes 10:00:00. The fraction
        // moves time forward before 2001 too: -1 + 0.25 = -0.75.
        return Date(static_cast<double>(*seconds - *zone) + fraction);
    }
    }
    return std::nullopt;
}

} // namespace qv
