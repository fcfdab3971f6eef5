// Dates as the server writes them, with English names whatever the locale.
#pragma once
#include "platform/clock.h"

#include <cstddef>

constexpr std::size_t http_date_size = 30; /* "Thu, 01 Jan 1970 00:00:00 GMT" + NUL */

// "Thu, 01 Jan 1970 00:00:00 GMT" (29 characters), the HTTP date; snprintf contract.
int format_http_date(char* out, std::size_t size, const calendar_time& t);

// "Thu Jan 01 00:00:00 1970", the access record's local time on the 24-hour clock.
int format_log_time(char* out, std::size_t size, const calendar_time& t);

// The two texts of one second: the access record's local stamp and the HTTP date, each empty when
// the second has no calendar form.
struct second_texts {
    std::int64_t second;
    char log_stamp[32]; /* "Thu Jan 01 00:00:00 1970" + NUL, with room for a five-digit year */
    char http_date[http_date_size];
};

// Fills out with the texts of second t (seconds since 1970 UTC). Each thread formats a second once
// and copies it from then on; any other second than its latest is formatted anew. Safe on many
// threads, none of which waits for another.
void texts_of_second(std::int64_t t, second_texts* out);
