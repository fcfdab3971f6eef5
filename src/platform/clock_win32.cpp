#include "platform/clock.h"

#include <ctime>
#include <windows.h>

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

std::int64_t clock_now() { return static_cast<std::int64_t>(_time64(nullptr)); }

// The runtime's conversions into a caller's record are the thread-safe ones; they fail for a time
// before 1970 or after the year 3000, which then has no calendar form here.
int clock_to_utc(std::int64_t t, calendar_time* out)
{
    __time64_t tt = static_cast<__time64_t>(t);
    tm parts;
    if (_gmtime64_s(&parts, &tt) != 0)
        return -1;
    fill(parts, out);
    return 0;
}

int clock_to_local(std::int64_t t, calendar_time* out)
{
    __time64_t tt = static_cast<__time64_t>(t);
    tm parts;
    if (_localtime64_s(&parts, &tt) != 0)
        return -1;
    fill(parts, out);
    return 0;
}

std::int64_t clock_monotonic_ms() { return static_cast<std::int64_t>(GetTickCount64()); }
