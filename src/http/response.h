// The status table, the response head with its standard lines, the error page and the access record.
#pragma once
#include "net/connection.h"

#include <cstddef>

struct status_row {
    int has_body; // 1: the response carries the error page, sent by send_response_head
    int code;
    const char* reason;
};

constexpr int status_table_rows = 13;
extern const status_row status_table[status_table_rows];

// Picks the row of `code`, or row 0 (501) for a code the table does not hold.
void set_status(connection* conn, int code);

// Appends complete header lines ("...\r\n") to extra_headers; what does not fit is cut.
void add_header(connection* conn, const char* lines);

// Writes the access record and builds the head in buf (size bytes). For a row with a page, sends head
// and page (no page when head_only) and returns 0; otherwise returns the head's length, unsent.
int send_response_head(connection* conn, int head_only, char* buf, int size);
