/*
 * Checks the conversion from seconds since 1970 to UTC calendar fields against fixed dates and
 * against the C library's gmtime_r. The helpers turn both results into the same text, so a
 * mismatch shows as two readable dates. A table covers the turning points of the calendar, a sweep
 * compares field by field over centuries, and the last test takes times whose year does not fit.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace {
// Months count from 0 in calendar_time, hence the + 1. Numbers are not padded, so the epoch reads
// "1970-1-1 0:0:0 wd4".
std::string fields_text(const calendar_time& t)
{
    return std::to_string(t.year) + "-" + std::to_string(t.month + 1) + "-" + std::to_string(t.day) + " " +
           std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + " wd" +
           std::to_string(t.weekday);
}

// What the C library's gmtime_r gives for t, in the same text; "none" when it gives nothing.
std::string c_library_fields(std::int64_t t)
{
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm parts{};
    if (gmtime_r(&tt, &parts) == nullptr)
        return "none";
    // tm_year counts from 1900, while month and weekday start at 0 on both sides.
    calendar_time c{parts.tm_year + 1900, parts.tm_mon, parts.tm_mday, parts.tm_hour,
                    parts.tm_min,         parts.tm_sec, parts.tm_wday};
    return fields_text(c);
}

std::string utc_fields(std::int64_t t)
{
    calendar_time got{};
    return clock_to_utc(t, &got) == 0 ? fields_text(got) : "none";
}
} // namespace

TEST(ClockToUtc, DaysThatTheCalendarTurnsOn)
{
    struct row {
        const char* label;
        std::int64_t t;
        const char* expected;
    } rows[] = {
        {"the epoch, a Thursday", 0, "1970-1-1 0:0:0 wd4"},
        {"the second before it", -1, "1969-12-31 23:59:59 wd3"},
        {"a leap day of a year that divides by 400", 951782400, "2000-2-29 0:0:0 wd2"},
        {"the day after 28 February 1900, no leap year", -2203891200, "1900-3-1 0:0:0 wd4"},
        {"the last second of 28 February 2100, no leap year", 4107542399, "2100-2-28 23:59:59 wd0"},
        {"the turn of 2100 into March", 4107542400, "2100-3-1 0:0:0 wd1"},
        {"the first day of year 1", -62135596800, "1-1-1 0:0:0 wd1"},
        {"a five-digit year", 253402300800, "10000-1-1 0:0:0 wd6"},
        {"a year before year 1", -62198755200, "-1-1-1 0:0:0 wd5"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(utc_fields(r.t), r.expected);
        // Checking the row itself tells a mistake in the table from one in the conversion.
        EXPECT_EQ(c_library_fields(r.t), r.expected) << "the row agrees with the C library";
    }
}

TEST(ClockToUtc, AgreesWithTheCLibraryOverEightCenturies)
{
    // From 1600 to 2400 in steps of 29 hours and 13 seconds, so that the steps fall on every day of
    // the week and every hour, minute and second of the day over the years: some 240 000 instants.
    constexpr std::int64_t from = -11676096000; // 1 January 1600
    constexpr std::int64_t to = 13569465600;    // 1 January 2400
    // This is 104413 seconds, so the time of day moves on by 5 hours and 13 seconds with each
    // step.
    constexpr std::int64_t step = 29 * 3600 + 13;
    int wrong = 0;
    std::int64_t first_wrong = 0;
    for (std::int64_t t = from; t < to; t += step) {
        std::time_t tt = static_cast<std::time_t>(t);
        std::tm want{};
        calendar_time got{};
        // The fields are compared only after both conversions have succeeded.
        bool same = gmtime_r(&tt, &want) != nullptr && clock_to_utc(t, &got) == 0 &&
                    got.year == want.tm_year + 1900 && got.month == want.tm_mon && got.day == want.tm_mday &&
                    got.hour == want.tm_hour && got.minute == want.tm_min && got.second == want.tm_sec &&
                    got.weekday == want.tm_wday;
        // The count goes up on each mismatch but is 0 only at the first, so first_wrong keeps the
        // earliest instant and the sweep reports once.
        if (!same && wrong++ == 0)
            first_wrong = t;
    }
    EXPECT_EQ(wrong, 0) << "first at " << first_wrong << ": " << utc_fields(first_wrong) << " against "
                        << c_library_fields(first_wrong);
}

TEST(ClockToUtc, TimesBeyondAnIntOfYearsHaveNoCalendarForm)
{
    calendar_time got{};
    // This is some 292 billion years, far above the 2147483647 that a 32-bit int holds.
    EXPECT_EQ(clock_to_utc(INT64_MAX, &got), -1);
    EXPECT_EQ(clock_to_utc(INT64_MIN, &got), -1);
    EXPECT_EQ(c_library_fields(INT64_MAX), "none");
}
