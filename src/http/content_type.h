// Content types by file-name extension.
#pragma once
#include <cstddef>

// Room for the longest content type: "application/xhtml+xml" (21) + NUL.
constexpr std::size_t content_type_size = 22;

struct content_type_row {
    char extension[8]; // lower case, without the dot
    char mime_type[content_type_size];
};

constexpr int content_type_rows = 42;
extern const content_type_row content_type_table[content_type_rows];

// The type of the extension after the last "." of `path` (a row of the table), or "" when it has none.
const char* content_type_of(const char* path);

// What the Content-Type line adds to `media_type` (a type of the table): "; charset=utf-8" for the
// plain-text types text/plain and text/csv, which carry no charset of their own; "" for every other.
const char* content_type_parameters(const char* media_type);
