// Both clock files: the calendar record from the C runtime's broken-down time.
#pragma once
#include "platform/clock.h"

#include <ctime>

// Copies the calendar fields of `t` into *out.
inline void calendar_from_tm(const tm& t, calendar_time* out)
{
    out->year = t.tm_year + 1900;
    out->month = t.tm_mon;
    out->day = t.tm_mday;
    out->hour = t.tm_hour;
    out->minute = t.tm_min;
    out->second = t.tm_sec;
    out->weekday = t.tm_wday;
}
