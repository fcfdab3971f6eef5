// Request conditions of a file answer (If-Modified-Since, Range, If-Range) and the answer they lead to.
#pragma once
#include "http/time_text.h"

#include <cstdint>

enum range_form { range_none, range_first_last, range_from_first, range_suffix, range_invalid };

struct request_conditions {
    // Only a value's first 29 characters are compared with the file's date text ("Thu, 01 Jan 1970
    // 00:00:00 GMT"), so no more is kept of them.
    char ims_value[http_date_size];      // start of the last If-Modified-Since value; empty when none came
    char if_range_value[http_date_size]; // start of the last If-Range value
    int range_count;           // 1 per Range line holding "bytes=", 2 per If-Range line
    range_form form;           // what the last Range line asked for
    std::int64_t first;        // first position (range_first_last, range_from_first)
    std::int64_t last;         // last position (range_first_last)
    std::int64_t suffix;       // length of the tail asked for (range_suffix)
};

struct file_answer {
    int status;               // 200, 206, 304 or 416
    std::int64_t first;       // first body byte
    std::int64_t last;        // last byte of the Content-Range line
    std::int64_t body_length; // bytes owed; 0 or less: the body runs to the end of the file
    int content_range;        // 1 when the head carries Content-Range
};

// Empty conditions: no validator, no range.
void conditions_init(request_conditions* c);

// Takes note of one request header line, its name in any case; lines other than the three are ignored.
void conditions_read_line(request_conditions* c, const char* line);

// The answer for a file of `file_size` bytes (-1 when unknown) whose Last-Modified date text is
// `date_text` (29 characters; none when the file has none).
void decide_answer(const request_conditions* c, const char* date_text, std::int64_t file_size, file_answer* out);
