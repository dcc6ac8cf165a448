/*
 * Checks points in time, counted in seconds from 2001-01-01 UTC, and their fixed text forms. Date
 * wraps that count and converts to and from Unix time and clock time points, while formatDate and
 * parseDate take a DateTextForm that selects the layout. The cases pin three rules: fractions are
 * cut toward the past, text written with milliseconds reads back to an equal Date, and text that
 * departs from the chosen layout is refused.
 */
#include "platform/async/Clock.h"
#include "platform/base/DateText.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

// 2023-03-07 14:05:09 UTC.
constexpr double kSample = 699890709.0;

TEST(DateTest, ConvertsBetweenTheReferenceDateAndUnixTime) {
    // 978307200 is the Unix time of 2001-01-01 00:00:00 UTC, so it maps to 0 and the Unix epoch
    // maps to its negative.
    EXPECT_EQ(Date::fromUnix(978307200.0).secondsSinceReferenceDate(), 0.0);
    EXPECT_EQ(Date(0).toUnix(), 978307200.0);
    EXPECT_EQ(Date::fromTimePoint(std::chrono::system_clock::time_point{}).secondsSinceReferenceDate(),
              -978307200.0);
    // 12.5 s past the reference date is 978307212.5 s of Unix time, or 978307212500 ms: the half
    // second must survive the conversion.
    EXPECT_EQ(Date(12.5).toTimePoint(),
              std::chrono::system_clock::time_point{} + std::chrono::milliseconds(978307212500));
    EXPECT_EQ(Date(5).timeIntervalSince(Date(2)), 3.0);
    EXPECT_LT(Date::distantPast(), Date::fromUnix(-1e10));
    EXPECT_GT(Date::distantFuture(), Date::fromUnix(1e10));
}

TEST(DateTest, NowReadsTheGivenClock) {
    ManualClock clock;
    // The wall time is set 42 s past the reference date, so Date(42) can only come from the clock
    // passed in.
    clock.setWallTime(std::chrono::system_clock::time_point{} + std::chrono::seconds(978307200 + 42));
    EXPECT_EQ(Date::now(clock), Date(42));
}

TEST(DateTextTest, FormatsEveryForm) {
    // A quarter second is exact in binary; it appears as .250 in the forms with milliseconds and
    // is dropped by the others.
    Date date(kSample + 0.25);
    EXPECT_EQ(formatDate(date, DateTextForm::databaseMillis), "2023-03-07 14:05:09.250");
    EXPECT_EQ(formatDate(date, DateTextForm::packageName), "2023-03-07_140509");
    EXPECT_EQ(formatDate(date, DateTextForm::description), "2023-03-07 14:05:09 +0000");
    EXPECT_EQ(date.description(), "2023-03-07 14:05:09 +0000");
    EXPECT_EQ(formatDate(date, DateTextForm::iso8601), "2023-03-07T14:05:09Z");
    EXPECT_EQ(formatDate(date, DateTextForm::iso8601Fractional), "2023-03-07T14:05:09.250Z");
}

TEST(DateTextTest, FormattingTruncatesTowardThePast) {
    struct Case {
        double seconds;
        std::string_view text;
    };
    // Cutting -0.0004 toward zero would give 2001-01-01 00:00:00.000; cutting toward the past
    // gives the last millisecond of 2000. kSample lies 50709 s into its day (14:05:09), so adding
    // 86399.9995 - 50709 lands half a millisecond before midnight, which must not tip into the
    // next day.
    const Case cases[] = {
        {0.0, "2001-01-01 00:00:00.000"},
        {0.9999, "2001-01-01 00:00:00.999"},
        {59.9996, "2001-01-01 00:00:59.999"}, // never rounds up into the next second
        {-0.0004, "2000-12-31 23:59:59.999"},
        {-1.0, "2000-12-31 23:59:59.000"},
        {kSample + 0.123, "2023-03-07 14:05:09.123"}, // stored as ...0.12299990654, still .123
        {kSample + 0.1239, "2023-03-07 14:05:09.123"},
        {kSample + 86399.9995 - 50709.0, "2023-03-07 23:59:59.999"},
        {-978307200.0 + 951782400.0, "2000-02-29 00:00:00.000"}, // leap day (Unix 2000-02-29)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatDate(Date(c.seconds), DateTextForm::databaseMillis), c.text) << c.seconds;
    }
}

TEST(DateTextTest, DatabaseFormRoundTripsEveryMillisecondItWrites) {
    // Parsed texts format back to themselves, including values whose double is just below the millisecond.
    for (const auto* text :
         {"2023-03-07 14:05:09.123", "2023-03-07 14:05:09.001", "2099-12-31 23:59:59.999",
          "1970-01-01 00:00:00.007", "2001-01-01 00:00:00.000", "2024-02-29 12:00:00.500"}) {
        auto date = parseDate(text, DateTextForm::databaseMillis);
        // ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(date) << text;
        EXPECT_EQ(formatDate(*date, DateTextForm::databaseMillis), text);
    }
    // Doubles of this size are about 1.2e-7 s apart, so many of these values sit slightly under
    // their millisecond, and plain truncation would print them one too low.
    for (int ms = 0; ms < 1000; ++ms) {
        Date date(kSample + ms / 1000.0);
        auto text = formatDate(date, DateTextForm::databaseMillis);
        // "2023-03-07 14:05:09." fills the first 20 characters, so the milliseconds start at index
        // 20.
        EXPECT_EQ(text.substr(20), fmt::format("{:03}", ms));
        EXPECT_EQ(parseDate(text, DateTextForm::databaseMillis), Date(kSample + ms / 1000.0)) << text;
    }
}

TEST(DateTextTest, ParsingIsStrict) {
    struct Case {
        std::string_view text;
        DateTextForm form;
    };
    // Fields are not carried over: hour 24, minute 60 and second 60 are refused instead of moving
    // into the next unit, which also rules out a leap second.
    const Case rejected[] = {
        {"2023-03-07 14:05:09", DateTextForm::databaseMillis},      // no milliseconds
        {"2023-03-07 14:05:09.12", DateTextForm::databaseMillis},   // two digits
        {"2023-03-07 14:05:09.1234", DateTextForm::databaseMillis}, // four digits
        {"2023-03-07T14:05:09.123", DateTextForm::databaseMillis},
        {"2023-02-29 00:00:00.000", DateTextForm::databaseMillis}, // not a leap year
        {"2023-13-01 00:00:00.000", DateTextForm::databaseMillis},
        {"2023-03-07 24:00:00.000", DateTextForm::databaseMillis},
        {"2023-03-07 14:60:00.000", DateTextForm::databaseMillis},
        {"2023-03-07 14:05:60.000", DateTextForm::databaseMillis},
        {" 2023-03-07 14:05:09.123", DateTextForm::databaseMillis},
        {"2023-03-07 14:05:09.123 ", DateTextForm::databaseMillis},
        {"2023-3-07 14:05:09.123", DateTextForm::databaseMillis},
        {"2023-03-07_14:05:09", DateTextForm::packageName},
        {"2023-03-07 14:05:09", DateTextForm::description},
        {"2023-03-07T14:05:09", DateTextForm::iso8601},            // no zone
        {"2023-03-07T14:05:09Z", DateTextForm::iso8601Fractional}, // fraction required
        {"2023-03-07T14:05:09.Z", DateTextForm::iso8601Fractional},
        {"2023-03-07T14:05:09+0100", DateTextForm::iso8601},
    };
    for (const auto& c : rejected) {
        EXPECT_EQ(parseDate(c.text, c.form), std::nullopt) << c.text;
    }
}

TEST(DateTextTest, ParsesEveryForm) {
    EXPECT_EQ(parseDate("2023-03-07_140509", DateTextForm::packageName), Date(kSample));
    EXPECT_EQ(parseDate("2023-03-07 14:05:09 +0000", DateTextForm::description), Date(kSample));
    EXPECT_EQ(parseDate("2023-03-07T14:05:09Z", DateTextForm::iso8601), Date(kSample));
    // The offset is subtracted to reach UTC: 15:35:09 at +01:30 is 14:05:09, and below, 09:05:09.5
    // at -05:00 is 14:05:09.5.
    EXPECT_EQ(parseDate("2023-03-07T15:35:09+01:30", DateTextForm::iso8601), Date(kSample));
    EXPECT_EQ(parseDate("2023-03-07T14:05:09.25Z", DateTextForm::iso8601Fractional), Date(kSample + 0.25));
    EXPECT_EQ(parseDate("2023-03-07T09:05:09.5-05:00", DateTextForm::iso8601Fractional), Date(kSample + 0.5));
    // 2000 had 366 days, so its first day starts 366 * 86400 s before the reference date; this
    // text is one second earlier still.
    EXPECT_EQ(parseDate("1999-12-31 23:59:59.000", DateTextForm::databaseMillis), Date(-86400.0 * 366 - 1));
}

} // namespace
} // namespace qv
