/*
 * Finds a media type by a linear search of a fixed table, with the path's last extension folded to
 * lower case as the key. A path that matches no row gets "" rather than a null pointer, so callers
 * can test the first byte. The charset suffix is chosen separately, from the type's full text.
 */
#include "http/content_type.h"

#include <cstring>

// Extensions must be lower case here, since the lookup folds only the path's side.
const content_type_row content_type_table[content_type_rows] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"xml", "text/xml"},
    {"txt", "text/plain"},
    {"c", "text/plain"},
    {"h", "text/plain"},
    {"ini", "text/plain"},
    {"cpp", "text/plain"},
    {"log", "text/plain"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"pdf", "application/pdf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"csv", "text/csv"},
    {"xhtml", "application/xhtml+xml"},
};

const char* content_type_of(const char* path)
{
    // A dot in a folder name does no harm: "/a.c/x" gives "c/x", which no row holds.
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr)
        return "";
    std::size_t length = std::strlen(dot); // the dot included
    // This bound keeps the copy below inside its buffer: 8 is the dot and 7 characters, leaving
    // one byte for the NUL.
    if (length > 8)
        return "";
    char extension[8]; /* at most 7 bytes after the dot + NUL */
    std::size_t n = 0;
    for (const char* p = dot + 1; *p != '\0'; p++) {
        char c = *p;
        extension[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    extension[n] = '\0';
    for (const content_type_row& row : content_type_table) {
        if (std::strcmp(row.extension, extension) == 0)
            return row.mime_type;
    }
    return "";
}

const char* content_type_parameters(const char* media_type)
{
    // Without a charset a browser takes plain text for its locale's code page and shows UTF-8 as
    // mojibake; an HTML page and the other text types name their own.
    if (std::strcmp(media_type, "text/plain") == 0 || std::strcmp(media_type, "text/csv") == 0)
        return "; charset=utf-8";
    return "";
}
