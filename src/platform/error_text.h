// The system's own words for an error number: errno values on POSIX, system and socket error codes
// on Windows.
#pragma once
#include <cstddef>

struct error_text {
    // A log line's worth (1023 bytes and NUL): a critical line cuts a longer text anyway.
    char text[1024];
};

// The error number of the calling thread's last failed system or C library call, as
// system_error_text reads it: errno on POSIX, GetLastError() on Windows.
int system_last_error();

// The system's text for `code` on one line, UTF-8, without a line end or a closing period
// ("Address already in use"); a text of its own naming the number where the system has none.
error_text system_error_text(int code);
