// Content types by file-name extension.
#pragma once
#include "net/connection.h"

struct content_type_row {
    char extension[8]; // lower case, without the dot
    char mime_type[content_type_size];
};

constexpr int content_type_rows = 42;
extern const content_type_row content_type_table[content_type_rows];

// Sets conn->content_type from the extension after the last "." of `path`, or empties it.
void set_content_type(connection* conn, const char* path);

// What the Content-Type line adds to `media_type` (a type of the table): "; charset=utf-8" for the
// plain-text types text/plain and text/csv, which carry no charset of their own; "" for every other.
const char* content_type_parameters(const char* media_type);
