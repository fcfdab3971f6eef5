/*
 * Checks how calendar fields become an HTTP date and a log time stamp, and that texts_of_second
 * gives both texts for exactly the second asked. Fields come either by hand from at() or from
 * clock_to_utc, pass through http_date or log_time, and are compared with fixed texts or with what
 * strftime writes for the same instant. The cache tests compare against fresh(), which formats the
 * same second directly. What one call leaves in the cache is met by the next, so the order of the
 * seconds asked is part of those tests.
 */
#include "http/time_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
// Months count from 0 and weekdays from Sunday as 0: at(2026, 6, 15, 13, 5, 9, 3) is Wednesday 15
// July 2026, 13:05:09. The weekday is taken as given and not worked out from the date, so a caller
// must pass the one it expects to read.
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

// The returned count must equal the length of the text written, which holds only if the whole text
// fitted into the buffer. A mismatch fails the test but still returns the text, so the caller's
// comparison shows it as well.
std::string http_date(const calendar_time& t)
{
    char out[64];
    int n = format_http_date(out, sizeof out, t);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
}

// Makes the same length check as http_date, for the log's format.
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
    // The log stamp is written from local time and the HTTP date from UTC, so the expected stamp
    // follows the time zone of the machine running the test.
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
    // The turn of the year goes from Sun, 31 Dec 2023 23:59:59 to Mon, 01 Jan 2024 00:00:00 in
    // UTC: one second changes every field of the HTTP date, so any part kept from the second
    // before would show.
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Emptied for each row, so that a text left unwritten cannot pass as the previous row's
        // answer.
        second_texts got{};
        texts_of_second(r.t, &got);
        second_texts want = fresh(r.t);
        EXPECT_EQ(got.second, r.t);
        EXPECT_STREQ(got.log_stamp, want.log_stamp);
        EXPECT_STREQ(got.http_date, want.http_date);
    }
    // The rows above compare two results of the same formatters, so this fixed text ties them to a
    // known date. Only the HTTP date can be fixed this way, as the log stamp depends on the time
    // zone.
    second_texts known{};
    texts_of_second(t0, &known);
    EXPECT_STREQ(known.http_date, "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(TextsOfSecond, ManyThreadsAtTheTurnOfSecondsEachGetTheirOwnSecond)
{
    constexpr std::int64_t t0 = 1800000000;
    constexpr int seconds = 6;
    // Filled before any thread starts and only read afterwards, so the threads share it without a
    // lock.
    std::vector<second_texts> want;
    for (int i = 0; i < seconds; i++)
        want.push_back(fresh(t0 + i));
    constexpr int threads = 8;
    constexpr int calls = 3000;
    // One slot for each thread, sized beforehand: each thread writes its own element alone, and
    // the vector never moves while they run.
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; k++) {
        pool.emplace_back([&, k] {
            // Each thread walks the seconds at its own pace, so the latest second keeps moving on
            // and back while others read it.
            for (int i = 0; i < calls; i++) {
                // Thread k stays k + 1 calls on a second and starts at second k % 6. Thread 0 asks
                // for 0, 1, 2 and so on, a new one at each call; thread 7 asks for second 1 eight
                // times, then for second 2.
                int s = (i / (k + 1) + k) % seconds;
                second_texts got{};
                texts_of_second(t0 + s, &got);
                if (got.second != t0 + s || std::strcmp(got.log_stamp, want[s].log_stamp) != 0 ||
                    std::strcmp(got.http_date, want[s].http_date) != 0)
                    wrong[k]++;
            }
        });
    }
    // The counts may be read only after every thread has ended, and the threads use this
    // function's locals by reference until then.
    for (std::thread& t : pool)
        t.join();
    for (int k = 0; k < threads; k++) {
        SCOPED_TRACE("thread " + std::to_string(k));
        EXPECT_EQ(wrong[k], 0);
    }
}

namespace {
// Instants that between them fall on every weekday and in every month, for the names of both
// formats: 1 to 7 March 2026 at 09:00 and at 14:30 UTC, and the first of each month of 2026 at
// 00:00:00 and 08:07:06 UTC.
const std::int64_t named_instants[] = {
    1772355600, 1772442000, 1772528400, 1772614800, 1772701200, 1772787600, 1772874000,
    1772375400, 1772461800, 1772548200, 1772634600, 1772721000, 1772807400, 1772893800,
    1767225600, 1769904000, 1772323200, 1775001600, 1777593600, 1780272000,
    1782864000, 1785542400, 1788220800, 1790812800, 1793491200, 1796083200,
    1767254826, 1769933226, 1772352426, 1775030826, 1777622826, 1780301226,
    1782893226, 1785571626, 1788250026, 1790842026, 1793520426, 1796112426,
};

// What the C library's strftime writes for the UTC fields of `seconds` in the "C" locale, the one
// a program is in until it calls setlocale.
std::string c_library_text(std::int64_t seconds, const char* format)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    // gmtime may return storage that its next call overwrites, so the fields are used at once and
    // this helper is called from the test's own thread only.
    const std::tm* fields = std::gmtime(&t);
    if (fields == nullptr)
        return "<no calendar form>";
    char out[64];
    std::size_t n = std::strftime(out, sizeof out, format, fields);
    return std::string(out, n);
}
} // namespace

TEST(FormatHttpDate, NamesAsTheCLibraryWritesThem)
{
    // Collected to prove that the instants cover all names; without it, a wrong name for a missing
    // month would go unnoticed.
    std::set<std::string> days, months;
    for (std::int64_t seconds : named_instants) {
        SCOPED_TRACE(seconds);
        calendar_time t{};
        ASSERT_EQ(clock_to_utc(seconds, &t), 0);
        std::string want = c_library_text(seconds, "%a, %d %b %Y %H:%M:%S GMT");
        EXPECT_EQ(http_date(t), want);
        // In "Thu, 01 Jan 1970" the weekday is at positions 0 to 2 and the month at 8 to 10.
        days.insert(want.substr(0, 3));
        months.insert(want.substr(8, 3));
    }
    EXPECT_EQ(days.size(), 7u) << "the instants fall on every weekday";
    EXPECT_EQ(months.size(), 12u) << "the instants fall in every month";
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
        // Checks the table itself: with a four-digit year, the date is 29 characters long.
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

TEST(FormatHttpDate, YearsBeyondFourDigitsKeepTheirWidthAndSign)
{
    // As printf's "%04d" writes a year: padded to four, a sign among them, longer ones whole.
    struct row {
        const char* label;
        int year;
        const char* http;
        const char* log;
    } rows[] = {
        {"two digits padded", 99, "Sat, 02 Jan 0099 03:04:05 GMT", "Sat Jan 02 03:04:05 0099"},
        {"five digits", 10000, "Sat, 02 Jan 10000 03:04:05 GMT", "Sat Jan 02 03:04:05 10000"},
        {"a year before year 1", -1, "Sat, 02 Jan -001 03:04:05 GMT", "Sat Jan 02 03:04:05 -001"},
        {"far before", -12345, "Sat, 02 Jan -12345 03:04:05 GMT", "Sat Jan 02 03:04:05 -12345"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Weekday 6 is passed for every year, so each row expects "Sat" whatever day that date
        // really fell on.
        calendar_time t = at(r.year, 0, 2, 3, 4, 5, 6);
        EXPECT_EQ(http_date(t), r.http);
        EXPECT_EQ(log_time(t), r.log);
    }
}

TEST(FormatHttpDate, SnprintfContract)
{
    calendar_time t = at(1970, 0, 1, 0, 0, 0, 4);
    char out[16];
    std::memset(out, 'x', sizeof out);
    // With room for 10 bytes, 9 characters and the terminator are written, while the result is
    // still the full length of 29. The byte at index 10, the first beyond that room, must keep its
    // 'x'.
    EXPECT_EQ(format_http_date(out, 10, t), 29);
    EXPECT_STREQ(out, "Thu, 01 J");
    EXPECT_EQ(out[10], 'x');
}

TEST(FormatLogTime, TwentyFourHourClock)
{
    // Only the hour varies; minute 5 and second 9 show that single digits are padded in every row.
    struct row {
        const char* label;
        int hour;
        const char* expected;
    } rows[] = {
        {"midnight shows 00", 0, "Wed Jul 15 00:05:09 2026"},
        {"hour 1 shows 01", 1, "Wed Jul 15 01:05:09 2026"},
        {"hour 9 shows 09", 9, "Wed Jul 15 09:05:09 2026"},
        {"hour 11 shows 11", 11, "Wed Jul 15 11:05:09 2026"},
        {"noon shows 12", 12, "Wed Jul 15 12:05:09 2026"},
        {"hour 13 shows 13, not 01", 13, "Wed Jul 15 13:05:09 2026"},
        {"hour 22 shows 22, not 10", 22, "Wed Jul 15 22:05:09 2026"},
        {"hour 23 shows 23", 23, "Wed Jul 15 23:05:09 2026"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(log_time(at(2026, 6, 15, r.hour, 5, 9, 3)), r.expected);
    }
}

TEST(FormatLogTime, NamesAndPaddingAsTheCLibraryWritesThem)
{
    // %H is the 24-hour clock (00 to 23), as the access record shows it.
    for (std::int64_t seconds : named_instants) {
        SCOPED_TRACE(seconds);
        calendar_time t{};
        ASSERT_EQ(clock_to_utc(seconds, &t), 0);
        EXPECT_EQ(log_time(t), c_library_text(seconds, "%a %b %d %H:%M:%S %Y"));
    }
    // Fixed texts that hold without the C library, at the first second of 1970 and the last of
    // 1999.
    EXPECT_EQ(log_time(at(1970, 0, 1, 0, 0, 0, 4)), "Thu Jan 01 00:00:00 1970");
    EXPECT_EQ(log_time(at(1999, 11, 31, 23, 59, 59, 5)), "Fri Dec 31 23:59:59 1999");
}
