#include "platform/clock.h"

#include <ctime>

namespace {
void fill(const tm& t, calendar_time* out)
{
    out->year = t.tm_year + 1900;
    out->month = t.tm_mon;
    out->day = t.tm_mday;
    out->hour = t.tm_hour;
    out->minute = t.tm_min;
    out->second = t.tm_sec;
    out->weekday = t.tm_wday;
}
} // namespace

std::int64_t clock_now() { return static_cast<std::int64_t>(time(nullptr)); }

int clock_to_utc(std::int64_t t, calendar_time* out)
{
    time_t tt = static_cast<time_t>(t);
    tm parts;
    if (gmtime_r(&tt, &parts) == nullptr)
        return -1;
    fill(parts, out);
    return 0;
}

int clock_to_local(std::int64_t t, calendar_time* out)
{
    time_t tt = static_cast<time_t>(t);
    tm parts;
    if (localtime_r(&tt, &parts) == nullptr)
        return -1;
    fill(parts, out);
    return 0;
}

std::int64_t clock_monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
