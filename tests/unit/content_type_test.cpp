/*
 * Checks two lookups that return C strings: the media type content_type_of finds for a path's last
 * extension, and the text content_type_parameters appends to a media type. In both an empty
 * string, not a null pointer, means that nothing was found. The second test also walks
 * content_type_table itself, so a row added there is covered without a change here.
 */
#include "http/content_type.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Which type each extension gets is shown black-box (the file responder's tests ask the server for
// every one); these are the edges of the lookup: case, length, where the dot is.
TEST(ContentTypeOf, EdgeCases)
{
    // The extension runs from the last dot to the end of the path and has to match in full, so
    // "htm" plus one more byte fails, and "xxxxhtml" must not pass on its last four letters. A
    // slash after the last dot means that the dot belongs to a directory and the file has no
    // extension.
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
        // EXPECT_STREQ tells a null pointer from an empty string, so returning null for an unknown
        // extension fails.
        EXPECT_STREQ(content_type_of(r.path), r.expected);
    }
}

// The Content-Type line names a charset for the plain-text types only; the record keeps the type alone.
TEST(ContentTypeParameters, CharsetForPlainTextOnly)
{
    // The media type is compared whole and with its case: neither "text/plainer" nor "TEXT/PLAIN"
    // gets a charset.
    struct row {
        const char* label;
        const char* media_type;
        const char* expected;
    } rows[] = {
        {"plain text", "text/plain", "; charset=utf-8"},
        {"comma-separated values", "text/csv", "; charset=utf-8"},
        {"HTML declares its own", "text/html", ""},
        {"XML declares its own", "text/xml", ""},
        {"a stylesheet", "text/css", ""},
        {"a script", "text/javascript", ""},
        {"JSON", "application/json", ""},
        {"an image", "image/png", ""},
        {"no type", "", ""},
        {"a longer name that starts with text/plain", "text/plainer", ""},
        {"upper case is no row of the table", "TEXT/PLAIN", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_STREQ(content_type_parameters(r.media_type), r.expected);
    }
    // Every row of the table: the charset goes with exactly the two plain-text types.
    for (const content_type_row& row : content_type_table) {
        // Several extensions can share one media type, so the extension is what identifies the
        // failing row.
        SCOPED_TRACE(row.extension);
        // Repeats the rule independently of the function under test. Giving a third type a charset
        // means extending this condition as well.
        int plain = std::strcmp(row.mime_type, "text/plain") == 0 || std::strcmp(row.mime_type, "text/csv") == 0;
        EXPECT_STREQ(content_type_parameters(row.mime_type), plain ? "; charset=utf-8" : "");
    }
}
