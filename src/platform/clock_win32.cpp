#include "platform/clock.h"
#include "platform/clock_fields.h"

#include <ctime>
#include <windows.h>

std::int64_t clock_now() { return static_cast<std::int64_t>(_time64(nullptr)); }

// The runtime's conversions into a caller's record are the thread-safe ones; they fail for a time
// before 1970 or after the year 3000, which then has no calendar form here.
int clock_to_utc(std::int64_t t, calendar_time* out)
{
    __time64_t tt = static_cast<__time64_t>(t);
    tm parts;
    if (_gmtime64_s(&parts, &tt) != 0)
        return -1;
    calendar_from_tm(parts, out);
    return 0;
}

int clock_to_local(std::int64_t t, calendar_time* out)
{
    __time64_t tt = static_cast<__time64_t>(t);
    tm parts;
    if (_localtime64_s(&parts, &tt) != 0)
        return -1;
    calendar_from_tm(parts, out);
    return 0;
}

std::int64_t clock_monotonic_ms() { return static_cast<std::int64_t>(GetTickCount64()); }
