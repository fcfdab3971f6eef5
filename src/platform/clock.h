// Time: the current instant, calendar fields in UTC and local time, a monotonic clock.
#pragma once
#include <cstdint>

struct calendar_time {
    int year;    // e.g. 2026
    int month;   // 0 to 11
    int day;     // 1 to 31
    int hour;    // 0 to 23
    int minute;
    int second;
    int weekday; // 0 = Sunday
};

// Seconds since 1970-01-01 UTC.
std::int64_t clock_now();
// Calendar fields of `t` in UTC: 0, or -1 when the time has no such form. Safe on many threads.
int clock_to_utc(std::int64_t t, calendar_time* out);
// Calendar fields of `t` in local time: 0, or -1. Safe on many threads.
int clock_to_local(std::int64_t t, calendar_time* out);
// Milliseconds of a clock that never goes back.
std::int64_t clock_monotonic_ms();
