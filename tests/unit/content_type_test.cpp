#include "http/content_type.h"
#include "platform/bounded.h"
#include "record_holder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
// The type set_content_type gives `path`, starting from a record that already holds another type.
std::string type_of(const char* path)
{
    record_holder rec;
    if (rec.conn == nullptr)
        return "<no record>";
    std::strcpy(rec.conn->content_type, "stale/type");
    set_content_type(rec.conn, path);
    return std::string(rec.conn->content_type, bounded_length(rec.conn->content_type, sizeof rec.conn->content_type));
}
} // namespace

TEST(SetContentType, EveryExtensionOfTheTable)
{
    struct row {
        const char* path;
        const char* expected;
    } rows[] = {
        {".//a.html", "text/html"},  {".//a.htm", "text/html"},   {".//a.xml", "text/xml"},
        {".//a.txt", "text/plain"},  {".//a.c", "text/plain"},    {".//a.h", "text/plain"},
        {".//a.ini", "text/plain"},  {".//a.cpp", "text/plain"},  {".//a.log", "text/plain"},
        {".//a.jpeg", "image/jpeg"}, {".//a.jpg", "image/jpeg"},  {".//a.png", "image/png"},
        {".//a.bmp", "image/bmp"},   {".//a.gif", "image/gif"},   {".//a.ico", "image/x-icon"},
        {".//a.css", "text/css"},
        {".//a.js", "text/javascript"},
        {".//a.mjs", "text/javascript"},
        {".//a.json", "application/json"},
        {".//a.js.map", "application/json"},
        {".//a.wasm", "application/wasm"},
        {".//a.svg", "image/svg+xml"},
        {".//a.webp", "image/webp"},
        {".//a.avif", "image/avif"},
        {".//a.mp4", "video/mp4"},
        {".//a.m4v", "video/mp4"},
        {".//a.webm", "video/webm"},
        {".//a.ogv", "video/ogg"},
        {".//a.mp3", "audio/mpeg"},
        {".//a.m4a", "audio/mp4"},
        {".//a.ogg", "audio/ogg"},
        {".//a.oga", "audio/ogg"},
        {".//a.opus", "audio/ogg"},
        {".//a.wav", "audio/wav"},
        {".//a.flac", "audio/flac"},
        {".//a.pdf", "application/pdf"},
        {".//a.woff", "font/woff"},
        {".//a.woff2", "font/woff2"},
        {".//a.ttf", "font/ttf"},
        {".//a.otf", "font/otf"},
        {".//a.csv", "text/csv"},
        {".//a.xhtml", "application/xhtml+xml"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(type_of(r.path), r.expected);
        std::string upper = r.path;
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'z')
                ch = static_cast<char>(ch - 'a' + 'A');
        SCOPED_TRACE(upper);
        EXPECT_EQ(type_of(upper.c_str()), r.expected) << "extensions match in any case";
    }
}

TEST(SetContentType, EdgeCases)
{
    struct row {
        const char* label;
        const char* path;
        const char* expected;
    } rows[] = {
        {"index.html", ".//index.html", "text/html"},
        {"upper-case INDEX.HTM", ".//INDEX.HTM", "text/html"},
        {"mixed case Html", ".//a.Html", "text/html"},
        {"photo.JPG", ".//photo.JPG", "image/jpeg"},
        {"photo.jpeg", ".//photo.jpeg", "image/jpeg"},
        {"favicon.ico", ".//favicon.ico", "image/x-icon"},
        {"page.xhtml, the longest type", ".//page.xhtml", "application/xhtml+xml"},
        {"upper-case XHTML", ".//PAGE.XHTML", "application/xhtml+xml"},
        {"an .mjs module", ".//app/main.mjs", "text/javascript"},
        {"a shortened woff", ".//font.wof", ""},
        {"woff2 is not woff", ".//font.woff3", ""},
        {"a source map's last extension", ".//app.min.js.map", "application/json"},
        {"x.h", ".//x.h", "text/plain"},
        {"x.c", ".//x.c", "text/plain"},
        {"x.cpp", ".//x.cpp", "text/plain"},
        {"the listing's literal name", ".html", "text/html"},
        {"dot in a directory and in the file", ".//docs.v1/readme.txt", "text/plain"},
        {"empty extension", ".//file.", ""},
        {"only the last extension counts", ".//archive.tar.gz", ""},
        {"last extension known", ".//archive.gz.txt", "text/plain"},
        {"shortened ht", ".//a.ht", ""},
        {"shortened jp", ".//a.jp", ""},
        {"longer htmlx", ".//a.htmlx", ""},
        {"seven bytes after the dot", ".//a.abcdefg", ""},
        {"eight bytes after the dot", ".//a.abcdefgh", ""},
        {"eight bytes ending in a known name", ".//a.xxxxhtml", ""},
        {"dot only in a directory name", ".//docs.old/readme", ""},
        {"slash after the dot", ".//a.b/c", ""},
        {"no dot at all", "readme", ""},
        {"empty path", "", ""},
        {"high bytes are not case-folded", ".//a.\xC3\x89", ""},
        {"high byte beside a known name", ".//a.htm\xC3", ""},
        {"dot and trailing blank", ".//a.html ", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(type_of(r.path), r.expected);
    }
}
