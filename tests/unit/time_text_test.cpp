#include "http/time_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
calendar_time at(int year, int month, int day, int hour, int minute, int second, int weekday)
{
    calendar_time t{};
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    t.weekday = weekday;
    return t;
}

std::string http_date(const calendar_time& t)
{
    char out[64];
    int n = format_http_date(out, sizeof out, t);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
}

std::string log_time(const calendar_time& t)
{
    char out[64];
    int n = format_log_time(out, sizeof out, t);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
}
// The texts of second t formatted afresh, as the cache must give them.
second_texts fresh(std::int64_t t)
{
    second_texts out{};
    out.second = t;
    calendar_time local{};
    EXPECT_EQ(clock_to_local(t, &local), 0);
    format_log_time(out.log_stamp, sizeof out.log_stamp, local);
    calendar_time utc{};
    EXPECT_EQ(clock_to_utc(t, &utc), 0);
    format_http_date(out.http_date, sizeof out.http_date, utc);
    return out;
}
} // namespace

TEST(TextsOfSecond, StayRightWithinASecondAndAcrossItsTurn)
{
    constexpr std::int64_t t0 = 1700000000; // Tue, 14 Nov 2023 22:13:20 GMT
    // (label, second asked); the rows run in order, so each one meets what the rows before left.
    struct row {
        const char* label;
        std::int64_t t;
    } rows[] = {
        {"a first second", t0},
        {"the same second again", t0},
        {"the next second", t0 + 1},
        {"the next second again", t0 + 1},
        {"an earlier second after a later one", t0},
        {"the later one once more", t0 + 1},
        {"a minute, an hour and a day on", t0 + 86400 + 3600 + 60},
        {"the turn of a year", 1704067199},
        {"one second later", 1704067200},
        {"a second of 2 January 1970", 86400},
        {"back to the latest", 1704067200},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        second_texts got{};
        texts_of_second(r.t, &got);
        second_texts want = fresh(r.t);
        EXPECT_EQ(got.second, r.t);
        EXPECT_STREQ(got.log_stamp, want.log_stamp);
        EXPECT_STREQ(got.http_date, want.http_date);
    }
    second_texts known{};
    texts_of_second(t0, &known);
    EXPECT_STREQ(known.http_date, "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(TextsOfSecond, ManyThreadsAtTheTurnOfSecondsEachGetTheirOwnSecond)
{
    constexpr std::int64_t t0 = 1800000000;
    constexpr int seconds = 6;
    std::vector<second_texts> want;
    for (int i = 0; i < seconds; i++)
        want.push_back(fresh(t0 + i));
    constexpr int threads = 8;
    constexpr int calls = 3000;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; k++) {
        pool.emplace_back([&, k] {
            // Each thread walks the seconds at its own pace, so the latest second keeps moving on
            // and back while others read it.
            for (int i = 0; i < calls; i++) {
                int s = (i / (k + 1) + k) % seconds;
                second_texts got{};
                texts_of_second(t0 + s, &got);
                if (got.second != t0 + s || std::strcmp(got.log_stamp, want[s].log_stamp) != 0 ||
                    std::strcmp(got.http_date, want[s].http_date) != 0)
                    wrong[k]++;
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    for (int k = 0; k < threads; k++) {
        SCOPED_TRACE("thread " + std::to_string(k));
        EXPECT_EQ(wrong[k], 0);
    }
}

TEST(FormatHttpDate, DayNamesOfAWeek)
{
    struct row {
        calendar_time t;
        const char* expected;
    } rows[] = {
        {at(2026, 2, 1, 9, 0, 0, 0), "Sun, 01 Mar 2026 09:00:00 GMT"},
        {at(2026, 2, 2, 9, 0, 0, 1), "Mon, 02 Mar 2026 09:00:00 GMT"},
        {at(2026, 2, 3, 9, 0, 0, 2), "Tue, 03 Mar 2026 09:00:00 GMT"},
        {at(2026, 2, 4, 9, 0, 0, 3), "Wed, 04 Mar 2026 09:00:00 GMT"},
        {at(2026, 2, 5, 9, 0, 0, 4), "Thu, 05 Mar 2026 09:00:00 GMT"},
        {at(2026, 2, 6, 9, 0, 0, 5), "Fri, 06 Mar 2026 09:00:00 GMT"},
        {at(2026, 2, 7, 9, 0, 0, 6), "Sat, 07 Mar 2026 09:00:00 GMT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        EXPECT_EQ(http_date(r.t), r.expected);
    }
}

TEST(FormatHttpDate, MonthNamesOfAYear)
{
    struct row {
        calendar_time t;
        const char* expected;
    } rows[] = {
        {at(2026, 0, 1, 0, 0, 0, 4), "Thu, 01 Jan 2026 00:00:00 GMT"},
        {at(2026, 1, 1, 0, 0, 0, 0), "Sun, 01 Feb 2026 00:00:00 GMT"},
        {at(2026, 2, 1, 0, 0, 0, 0), "Sun, 01 Mar 2026 00:00:00 GMT"},
        {at(2026, 3, 1, 0, 0, 0, 3), "Wed, 01 Apr 2026 00:00:00 GMT"},
        {at(2026, 4, 1, 0, 0, 0, 5), "Fri, 01 May 2026 00:00:00 GMT"},
        {at(2026, 5, 1, 0, 0, 0, 1), "Mon, 01 Jun 2026 00:00:00 GMT"},
        {at(2026, 6, 1, 0, 0, 0, 3), "Wed, 01 Jul 2026 00:00:00 GMT"},
        {at(2026, 7, 1, 0, 0, 0, 6), "Sat, 01 Aug 2026 00:00:00 GMT"},
        {at(2026, 8, 1, 0, 0, 0, 2), "Tue, 01 Sep 2026 00:00:00 GMT"},
        {at(2026, 9, 1, 0, 0, 0, 4), "Thu, 01 Oct 2026 00:00:00 GMT"},
        {at(2026, 10, 1, 0, 0, 0, 0), "Sun, 01 Nov 2026 00:00:00 GMT"},
        {at(2026, 11, 1, 0, 0, 0, 2), "Tue, 01 Dec 2026 00:00:00 GMT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        EXPECT_EQ(http_date(r.t), r.expected);
    }
}

TEST(FormatHttpDate, TwentyFourHourClockAndZeroPadding)
{
    struct row {
        const char* label;
        calendar_time t;
        const char* expected;
    } rows[] = {
        {"midnight", at(1970, 0, 1, 0, 0, 0, 4), "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"one in the afternoon", at(2026, 6, 15, 13, 5, 9, 3), "Wed, 15 Jul 2026 13:05:09 GMT"},
        {"noon", at(2026, 6, 15, 12, 0, 0, 3), "Wed, 15 Jul 2026 12:00:00 GMT"},
        {"last second of a year", at(1999, 11, 31, 23, 59, 59, 5), "Fri, 31 Dec 1999 23:59:59 GMT"},
        {"single digits padded", at(2001, 8, 9, 7, 3, 4, 0), "Sun, 09 Sep 2001 07:03:04 GMT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(http_date(r.t), r.expected);
        EXPECT_EQ(std::strlen(r.expected), 29u);
    }
}

TEST(FormatHttpDate, FromTheClocksUtcFields)
{
    struct row {
        std::int64_t seconds;
        const char* expected;
    } rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        calendar_time t{};
        ASSERT_EQ(clock_to_utc(r.seconds, &t), 0);
        EXPECT_EQ(http_date(t), r.expected);
    }
}

TEST(FormatHttpDate, SnprintfContract)
{
    calendar_time t = at(1970, 0, 1, 0, 0, 0, 4);
    char out[16];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(format_http_date(out, 10, t), 29);
    EXPECT_STREQ(out, "Thu, 01 J");
    EXPECT_EQ(out[10], 'x');
}

TEST(FormatLogTime, TwelveHourClockWithoutMarker)
{
    struct row {
        const char* label;
        int hour;
        const char* expected;
    } rows[] = {
        {"hour 0 shows 12", 0, "Wed Jul 15 12:05:09 2026"},
        {"hour 1 shows 01", 1, "Wed Jul 15 01:05:09 2026"},
        {"hour 9 shows 09", 9, "Wed Jul 15 09:05:09 2026"},
        {"hour 11 shows 11", 11, "Wed Jul 15 11:05:09 2026"},
        {"hour 12 shows 12", 12, "Wed Jul 15 12:05:09 2026"},
        {"hour 13 shows 01", 13, "Wed Jul 15 01:05:09 2026"},
        {"hour 23 shows 11", 23, "Wed Jul 15 11:05:09 2026"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(log_time(at(2026, 6, 15, r.hour, 5, 9, 3)), r.expected);
    }
}

TEST(FormatLogTime, EnglishNamesAndPadding)
{
    const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    for (int d = 0; d < 7; d++) {
        SCOPED_TRACE(days[d]);
        EXPECT_EQ(log_time(at(2026, 2, d + 1, 14, 30, 0, d)), std::string(days[d]) + " Mar 0" +
                                                                  std::to_string(d + 1) + " 02:30:00 2026");
    }
    const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int first_weekday_2026[] = {4, 0, 0, 3, 5, 1, 3, 6, 2, 4, 0, 2};
    for (int m = 0; m < 12; m++) {
        SCOPED_TRACE(months[m]);
        EXPECT_EQ(log_time(at(2026, m, 1, 8, 7, 6, first_weekday_2026[m])),
                  std::string(days[first_weekday_2026[m]]) + " " + months[m] + " 01 08:07:06 2026");
    }
    EXPECT_EQ(log_time(at(1970, 0, 1, 0, 0, 0, 4)), "Thu Jan 01 12:00:00 1970");
    EXPECT_EQ(log_time(at(1999, 11, 31, 23, 59, 59, 5)), "Fri Dec 31 11:59:59 1999");
}
