#include "net/url_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
// Decodes src into a buffer of `size` bytes that sits inside a larger one filled with 'x', so that
// a write past the bound shows.
std::string decode(const std::string& src, std::size_t size, bool* overrun, int* result = nullptr)
{
    char dst[1100];
    std::memset(dst, 'x', sizeof dst);
    int rc = url_decode_path(src.c_str(), dst, size);
    if (result != nullptr)
        *result = rc;
    *overrun = false;
    for (std::size_t i = size; i < sizeof dst; i++)
        if (dst[i] != 'x')
            *overrun = true;
    return std::string(dst, std::strlen(dst));
}
} // namespace

TEST(UrlDecodePath, EscapesAndPlainCharacters)
{
    struct row {
        const char* label;
        const char* src;
        const char* expected;
    } rows[] = {
        {"plain path", "/docs/a.html", "/docs/a.html"},
        {"%41 gives A", "/%41", "/A"},
        {"lower-case hex digits", "/%4a", "/J"},
        {"upper-case hex digits", "/%4A", "/J"},
        {"mixed-case hex digits", "/%c3%A9", "/\xC3\xA9"},
        {"%zz is copied", "/%zz", "/%zz"},
        {"%g0 is copied", "/%g0", "/%g0"},
        {"%3: is copied", "/%3:", "/%3:"},
        {"% as the last character", "/abc%", "/abc%"},
        {"%4 at the end", "/abc%4", "/abc%4"},
        {"%4 before the blank", "/abc%4 HTTP/1.1", "/abc%4"},
        {"lone % then a real escape", "/%%41", "/%A"},
        {"escape yielding a high byte", "/%ff", "/\xFF"},
        {"escape yielding a control byte", "/a%0Ab", "/a\nb"},
        {"%20 gives a blank inside the path", "/a%20b.txt", "/a b.txt"},
        {"%3F gives a question mark inside the path", "/a%3Fb", "/a?b"},
        {"%2e%2e gives two dots", "/%2e%2e/x", "/../x"},
        {"%2F gives a slash", "/a%2Fb", "/a/b"},
        {"plus stays plus", "/a+b", "/a+b"},
        {"hash is not special", "/a#b", "/a#b"},
        {"stops at a blank", "/a b HTTP/1.1", "/a"},
        {"stops at a question mark", "/a?x=1 HTTP/1.1", "/a"},
        {"escape then query", "/a%20b.txt?x=1", "/a b.txt"},
        {"%00 ends the text", "/a%00b", "/a"},
        {"empty target", "", ""},
        {"target is only a blank", " /a", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        bool overrun = false;
        EXPECT_EQ(decode(r.src, 1022, &overrun), r.expected);
        EXPECT_FALSE(overrun);
    }
}

TEST(UrlDecodePath, SizeBoundsTheDecodedText)
{
    const std::string long_a(1030, 'a');
    struct row {
        const char* label;
        std::string src;
        std::size_t size;
        std::string expected;
    } rows[] = {
        {"1021 bytes reach a 1022-byte buffer", std::string(1021, 'b'), 1022, std::string(1021, 'b')},
        {"a longer target is cut after 1021 bytes", long_a, 1022, std::string(1021, 'a')},
        {"an escape counts as one written byte", std::string(1020, 'c') + "%41%42", 1022,
         std::string(1020, 'c') + "A"},
        {"escapes fill the buffer exactly", "%41%42%43", 4, "ABC"},
        {"small buffer", "abc", 3, "ab"},
        {"size 1 gives empty text", "abc", 1, ""},
        {"size 1 with an escape first", "%41", 1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        bool overrun = false;
        EXPECT_EQ(decode(r.src, r.size, &overrun), r.expected);
        EXPECT_FALSE(overrun) << "no byte written past size";
    }
}

TEST(UrlDecodePath, ReportsADecodedNul)
{
    struct row {
        const char* label;
        const char* src;
        int expected;
    } rows[] = {
        {"no escape", "/a.bin", 0},
        {"%00 in the middle", "/a.bin%00.html", -1},
        {"%00 first", "%00", -1},
        {"%00 at the end", "/a%00", -1},
        {"%0000 is a NUL and two digits", "/a%0000", -1},
        {"%01 is no NUL", "/a%01", 0},
        {"%10 is no NUL", "/a%10", 0},
        {"%0 at the end is copied", "/a%0", 0},
        {"%%00 is a percent and a NUL", "/a%%00", -1},
        {"%2500 is a percent and two digits", "/a%2500", 0},
        {"%00 in the query is not decoded", "/a?x=%00", 0},
        {"%00 after the blank is not decoded", "/a HTTP/1.1%00", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        bool overrun = false;
        int result = 1;
        decode(r.src, 1022, &overrun, &result);
        EXPECT_EQ(result, r.expected);
        EXPECT_FALSE(overrun);
    }
}
