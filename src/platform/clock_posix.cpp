#include "platform/clock.h"
#include "platform/clock_fields.h"

#include <climits>
#include <ctime>

std::int64_t clock_now() { return static_cast<std::int64_t>(time(nullptr)); }

int clock_to_utc(std::int64_t t, calendar_time* out)
{
    // Counted from the days rather than asked of gmtime_r, which takes the C library's time zone lock on
    // every call: the file responder dates every file it answers with. POSIX time has no leap seconds,
    // so a day is 86 400 seconds, and the proleptic Gregorian calendar repeats every 400 years
    // (146 097 days).
    std::int64_t days = t / 86400;
    std::int64_t rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        days--;
    }
    // 1 January 1970 was a Thursday (4).
    int weekday = static_cast<int>((days % 7 + 11) % 7);
    // Days since 1 March of year 0, so that the leap day ends a year.
    std::int64_t from_march_0 = days + 719468;
    std::int64_t era = (from_march_0 >= 0 ? from_march_0 : from_march_0 - 146096) / 146097;
    // Within the era: its day (0 to 146096), its year (0 to 399), the day of that year (0 to 365) and
    // the month counted from March (0 to 11).
    std::int64_t day_of_era = from_march_0 - era * 146097;
    std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    std::int64_t year = year_of_era + era * 400 + (month_from_march >= 10 ? 1 : 0);
    // The year must have a calendar record, and as gmtime_r's years count from 1900 in an int.
    if (year > INT_MAX || year - 1900 < INT_MIN)
        return -1;
    out->year = static_cast<int>(year);
    out->month = static_cast<int>(month_from_march < 10 ? month_from_march + 2 : month_from_march - 10);
    out->day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    out->hour = static_cast<int>(rest / 3600);
    out->minute = static_cast<int>(rest / 60 % 60);
    out->second = static_cast<int>(rest % 60);
    out->weekday = weekday;
    return 0;
}

int clock_to_local(std::int64_t t, calendar_time* out)
{
    time_t tt = static_cast<time_t>(t);
    tm parts;
    if (localtime_r(&tt, &parts) == nullptr)
        return -1;
    calendar_from_tm(parts, out);
    return 0;
}

std::int64_t clock_monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
