#include "platform/clock.h"
#include "platform/clock_fields.h"

#include <ctime>

std::int64_t clock_now() { return static_cast<std::int64_t>(time(nullptr)); }

int clock_to_utc(std::int64_t t, calendar_time* out)
{
    time_t tt = static_cast<time_t>(t);
    tm parts;
    if (gmtime_r(&tt, &parts) == nullptr)
        return -1;
    calendar_from_tm(parts, out);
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
