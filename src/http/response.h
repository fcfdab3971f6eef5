// The status table, the head of an answer with its standard lines, the error page and the access record.
#pragma once
#include "http/answer.h"

#include <cstddef>

struct status_row {
    int has_page; // 1: an answer with this row carries the error page (none to a HEAD)
    int code;
    const char* reason;
};

constexpr int status_table_rows = 14;
extern const status_row status_table[status_table_rows];

// Room for a head and what leaves with it: the status line, Content-Type, Server, Date and Connection
// lines (under 200 bytes) with 2047 bytes of extra lines or the longest Location line (12295 bytes),
// and the error page (under 400 bytes), fit; the file responder sends its first body bytes in the rest, and the
// listing its page.
constexpr int head_buffer_size = 16384;

// The row of `code`, or row 0 (501) for a code the table does not hold.
const status_row& status_row_of(int code);

// Writes the access record of the answer and builds its head into buf (size bytes), both for the
// same second; returns the head's length. Sends nothing.
int begin_response(const answer* a, char* buf, int size);

// Sends the answer with its head alone.
void answer_head(const answer* a);

// Answers `code` with its head and, for a row that has one and unless head_only, the error page.
void answer_error(answer* a, int code, int head_only);

// Builds into buf (size bytes) the 503 answer, head and page, for a connection that gets no thread of
// its own and so no reading of its request: its length. Writes no access record.
int build_unserved_answer(char* buf, int size);
