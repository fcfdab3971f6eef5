#include "http/request_target.h"

#include <gtest/gtest.h>

#include <string>

TEST(TargetPath, OriginAndAbsoluteForms)
{
    struct row {
        const char* label;
        const char* target;
        const char* expected;
    } rows[] = {
        {"origin form", "/a.txt HTTP/1.1", "/a.txt HTTP/1.1"},
        {"absolute form", "http://127.0.0.1:8080/a.txt HTTP/1.1", "/a.txt HTTP/1.1"},
        {"https", "https://example.test/d/ HTTP/1.1", "/d/ HTTP/1.1"},
        {"scheme in upper case", "HTTP://host/a.txt", "/a.txt"},
        {"scheme in mixed case", "HtTpS://host:1/a.txt", "/a.txt"},
        {"host alone", "http://host:8080 HTTP/1.1", "/"},
        {"host and a query", "http://host?x=1 HTTP/1.1", "/"},
        {"host at the end of the text", "http://host", "/"},
        {"nothing after the scheme", "http://", "/"},
        {"the host's path keeps its escapes and query", "http://h/a%20b?x", "/a%20b?x"},
        {"another scheme is a path like any", "ftp://host/a.txt", "ftp://host/a.txt"},
        {"a scheme without its slashes", "http:/a.txt", "http:/a.txt"},
        {"a relative name starting like a scheme", "httpx://h/a", "httpx://h/a"},
        {"empty target", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(std::string(target_path(r.target)), r.expected);
    }
}

TEST(PathHasDotSegment, SegmentsOfDotsAndBlanks)
{
    struct row {
        const char* path;
        int expected;
    } rows[] = {
        {"./..", 1},
        {"./../x", 1},
        {"./a/../b", 1},
        {"./a/..", 1},
        {"./...", 1},
        {"./.. ", 1},
        {"./. .", 1},
        {"./ ..", 1},
        {"./ . . /x", 1},
        {"./a\\..\\b", 1},
        {"./a\\..", 1},
        {"..", 1},
        {"./a/.../b", 1},
        {"./a.txt", 0},
        {"./.", 0},
        {"./. /x", 0},
        {"./a/./b", 0},
        {"./.hidden", 0},
        {"./..hidden", 0},
        {"./hidden..", 0},
        {"./a..b.txt", 0},
        {"./Wait... what.mp3", 0},
        {"./.. x", 0},
        {"./x ..", 0},
        {"./a/.x./b", 0},
        {"./", 0},
        {"", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string("path \"") + r.path + "\"");
        EXPECT_EQ(path_has_dot_segment(r.path), r.expected);
    }
}

TEST(CanBeginRequestLine, FirstBytes)
{
    struct row {
        const char* label;
        unsigned char c;
        int expected;
    } rows[] = {
        {"an upper-case letter", 'G', 1},
        {"a lower-case letter (a method in another case: 501)", 'g', 1},
        {"a blank", ' ', 1},
        {"a slash", '/', 1},
        {"a digit", '1', 1},
        {"a tilde, the last printable byte", '~', 1},
        {"CR (an empty line)", '\r', 1},
        {"LF (an empty line)", '\n', 1},
        {"NUL", 0x00, 0},
        {"SOH", 0x01, 0},
        {"TAB", '\t', 0},
        {"TLS handshake record 0x16", 0x16, 0},
        {"ESC", 0x1B, 0},
        {"unit separator 0x1F", 0x1F, 0},
        {"DEL", 0x7F, 0},
        {"0x80, SSL 2 hello's first byte", 0x80, 0},
        {"UTF-8 lead byte 0xC3", 0xC3, 0},
        {"0xFF", 0xFF, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(can_begin_request_line(r.c), r.expected);
    }
    // Every byte: exactly the printable ones, CR and LF.
    int accepted = 0;
    for (int c = 0; c < 256; c++)
        accepted += can_begin_request_line(static_cast<unsigned char>(c));
    EXPECT_EQ(accepted, 95 + 2);
}

TEST(TargetRefusal, TooLongBeforeBadBeforeLookup)
{
    struct row {
        const char* label;
        target_facts facts; // line_cut, raw_nul, decoded, empty
        int expected;
    } rows[] = {
        {"a target that fits", {0, 0, decode_ok, 0}, 0},
        {"a request line too long for the reader", {1, 0, decode_ok, 0}, 414},
        {"a decoded path too long for the path buffer", {0, 0, decode_too_long, 0}, 414},
        {"both too long", {1, 0, decode_too_long, 0}, 414},
        {"a cut line with a raw NUL in its start", {1, 1, decode_ok, 0}, 414},
        {"a cut line with an escaped NUL in its start", {1, 0, decode_nul, 0}, 414},
        {"a cut line whose start decodes to nothing", {1, 0, decode_ok, 1}, 414},
        {"an empty path", {0, 0, decode_ok, 1}, 400},
        {"an escaped NUL", {0, 0, decode_nul, 0}, 400},
        {"an escaped NUL first, so the path is empty", {0, 0, decode_nul, 1}, 400},
        {"a raw NUL", {0, 1, decode_ok, 0}, 400},
        {"a raw NUL first, so the path is empty", {0, 1, decode_ok, 1}, 400},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(target_refusal(r.facts), r.expected);
    }
}
