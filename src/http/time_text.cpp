#include "http/time_text.h"

#include "platform/bounded.h"

#include <cstring>

namespace {
const char* const day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* day_name(const calendar_time& t) { return day_names[(t.weekday % 7 + 7) % 7]; }
const char* month_name(const calendar_time& t) { return month_names[(t.month % 12 + 12) % 12]; }

// Writes value as printf's "%0*d" writes it (at least `width` characters, the sign among them, zeros
// after the sign) at p; returns the end. Room: 11 characters for any int.
char* put_padded(char* p, int value, int width)
{
    char digits[12]; /* the magnitude of any int: 10 digits + NUL */
    digits[0] = '\0';
    long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
    int n = static_cast<int>(append_decimal(digits, magnitude, sizeof digits));
    if (value < 0) {
        *p++ = '-';
        width--;
    }
    for (int pad = width - n; pad > 0; pad--)
        *p++ = '0';
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    return p + n;
}

char* put_text(char* p, const char* text)
{
    while (*text != '\0')
        *p++ = *text++;
    return p;
}

// The text built by hand in `text` up to `end`, handed out under snprintf's contract.
int hand_out(char* text, char* end, char* out, std::size_t size)
{
    *end = '\0';
    return static_cast<int>(copy_bounded(out, text, size));
}

// The latest second this thread formatted: each thread formats a second's texts once and copies them
// from then on, so that no thread waits for another's.
thread_local second_texts cached{};
thread_local bool cached_valid = false;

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

// Both texts are built by hand: they are written for every answer, where printf's parsing of its format
// would cost more than the text.
int format_http_date(char* out, std::size_t size, const calendar_time& t)
{
    char text[80]; /* "Thu, " (5) + five ints of up to 11 characters (55) + a month name (3) + the
                      separators " ", " ", " ", ":", ":" (5) + " GMT" (4) + NUL = 73 */
    char* p = put_text(text, day_name(t));
    p = put_text(p, ", ");
    p = put_padded(p, t.day, 2);
    *p++ = ' ';
    p = put_text(p, month_name(t));
    *p++ = ' ';
    p = put_padded(p, t.year, 4);
    *p++ = ' ';
    p = put_padded(p, t.hour, 2);
    *p++ = ':';
    p = put_padded(p, t.minute, 2);
    *p++ = ':';
    p = put_padded(p, t.second, 2);
    p = put_text(p, " GMT");
    return hand_out(text, p, out, size);
}

int format_log_time(char* out, std::size_t size, const calendar_time& t)
{
    char text[72]; /* two names (6) + five ints of up to 11 characters (55) + six separators + NUL = 68 */
    char* p = put_text(text, day_name(t));
    *p++ = ' ';
    p = put_text(p, month_name(t));
    *p++ = ' ';
    p = put_padded(p, t.day, 2);
    *p++ = ' ';
    p = put_padded(p, t.hour, 2);
    *p++ = ':';
    p = put_padded(p, t.minute, 2);
    *p++ = ':';
    p = put_padded(p, t.second, 2);
    *p++ = ' ';
    p = put_padded(p, t.year, 4);
    return hand_out(text, p, out, size);
}

void texts_of_second(std::int64_t t, second_texts* out)
{
    if (!cached_valid || cached.second != t) {
        format_second(t, &cached);
        cached_valid = true;
    }
    std::memcpy(out, &cached, sizeof cached);
}
