#include "http/time_text.h"

#include <cstdio>

namespace {
const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* day_name(const calendar_time& t) { return day_names[(t.weekday % 7 + 7) % 7]; }
const char* month_name(const calendar_time& t) { return month_names[(t.month % 12 + 12) % 12]; }
} // namespace

int format_http_date(char* out, std::size_t size, const calendar_time& t)
{
    return std::snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_name(t), t.day, month_name(t),
                         t.year, t.hour, t.minute, t.second);
}

int format_log_time(char* out, std::size_t size, const calendar_time& t)
{
    int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return std::snprintf(out, size, "%s %s %02d %02d:%02d:%02d %04d", day_name(t), month_name(t), t.day, hour12,
                         t.minute, t.second, t.year);
}
