#include "http/time_text.h"

#include "platform/lock.h"

#include <cstdio>
#include <cstring>

namespace {
const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* day_name(const calendar_time& t) { return day_names[(t.weekday % 7 + 7) % 7]; }
const char* month_name(const calendar_time& t) { return month_names[(t.month % 12 + 12) % 12]; }

// The latest second formatted, shared by every thread; valid once `cached_valid` is set.
program_lock cache_lock;
second_texts cached{};
bool cached_valid = false;

void format_second(std::int64_t t, second_texts* out)
{
    out->second = t;
    calendar_time local{};
    if (clock_to_local(t, &local) == 0)
        format_log_time(out->log_stamp, sizeof out->log_stamp, local);
    else
        out->log_stamp[0] = '\0';
    calendar_time utc{};
    if (clock_to_utc(t, &utc) != 0 ||
        format_http_date(out->http_date, sizeof out->http_date, utc) >= static_cast<int>(sizeof out->http_date))
        out->http_date[0] = '\0';
}
} // namespace

int format_http_date(char* out, std::size_t size, const calendar_time& t)
{
    return std::snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_name(t), t.day, month_name(t),
                         t.year, t.hour, t.minute, t.second);
}

int format_log_time(char* out, std::size_t size, const calendar_time& t)
{
    return std::snprintf(out, size, "%s %s %02d %02d:%02d:%02d %04d", day_name(t), month_name(t), t.day, t.hour,
                         t.minute, t.second, t.year);
}

void texts_of_second(std::int64_t t, second_texts* out)
{
    {
        system_lock_held guard(&cache_lock.lock);
        if (cached_valid && cached.second == t) {
            std::memcpy(out, &cached, sizeof cached);
            return;
        }
    }
    // Formatted outside the lock: at the turn of a second a few threads may format the same texts,
    // and none waits for another.
    format_second(t, out);
    system_lock_held guard(&cache_lock.lock);
    if (!cached_valid || t > cached.second) {
        std::memcpy(&cached, out, sizeof cached);
        cached_valid = true;
    }
}
