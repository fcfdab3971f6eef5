// Dates as the server writes them, with English names whatever the locale.
#pragma once
#include "platform/clock.h"

#include <cstddef>

// "Thu, 01 Jan 1970 00:00:00 GMT" (29 characters), the HTTP date; snprintf contract.
int format_http_date(char* out, std::size_t size, const calendar_time& t);

// "Thu Jan 01 12:00:00 1970", the access record's local time on the 12-hour clock without AM/PM.
int format_log_time(char* out, std::size_t size, const calendar_time& t);
