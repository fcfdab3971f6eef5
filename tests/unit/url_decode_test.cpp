/*
 * Checks url_decode_path, which turns the path part of a request target into plain bytes in a
 * buffer of a given size, by way of tables of inputs. Every row goes through decode, which hands
 * back the decoded text, tells whether a byte past the size was changed and, if asked, passes on
 * the result code. The first table covers which escapes are decoded and where the path ends, the
 * second how the size cuts the text, the last two the codes for a decoded NUL and for a target
 * that does not fit.
 */
#include "http/url_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
// Decodes src into a buffer of `size` bytes that sits inside a larger one filled with 'x', so that
// a write past the bound shows.
std::string decode(const std::string& src, std::size_t size, bool* overrun, decode_result* result = nullptr)
{
    // The size asked for must stay below 5000. The largest in the tables is 4094, which leaves 906
    // guard bytes behind the buffer.
    static char dst[5000];
    // The array is static and keeps what the row before wrote, so it has to be filled again on
    // each call; old bytes would otherwise count as an overrun.
    std::memset(dst, 'x', sizeof dst);
    decode_result rc = url_decode_path(src.c_str(), dst, size);
    if (result != nullptr)
        *result = rc;
    *overrun = false;
    // The call may use indexes 0 to size - 1, terminator included, so the guard starts at index
    // size.
    for (std::size_t i = size; i < sizeof dst; i++)
        if (dst[i] != 'x')
            *overrun = true;
    // Reads up to the first NUL, so a decoded one hides what follows it: "/a%00b" comes back as
    // "/a".
    return std::string(dst, std::strlen(dst));
}
} // namespace

TEST(UrlDecodePath, EscapesAndPlainCharacters)
{
    // src starts at the target as it stands in a request line and may run on into the version. A
    // blank or question mark as such ends the path, while an escaped one becomes part of it.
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
        // 1022 is far more than these rows need, so the size has no part in what they show.
        EXPECT_EQ(decode(r.src, 1022, &overrun), r.expected);
        EXPECT_FALSE(overrun);
    }
}

// A size of n leaves room for n - 1 decoded bytes and the terminator, counted as written and not
// as read. With 1022, 1020 letters and "%41%42" give 1021 bytes: the A still fits and %42 is
// dropped.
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

// The text alone cannot show a decoded NUL, since "/a%00" and "/a" both read back as "/a"; the
// code can. What an escape yields is not decoded again, so "%2500" becomes the four characters
// "%00" would need less one, the plain text "%00", and counts as decode_ok.
TEST(UrlDecodePath, ReportsADecodedNul)
{
    struct row {
        const char* label;
        const char* src;
        decode_result expected;
    } rows[] = {
        {"no escape", "/a.bin", decode_ok},
        {"%00 in the middle", "/a.bin%00.html", decode_nul},
        {"%00 first", "%00", decode_nul},
        {"%00 at the end", "/a%00", decode_nul},
        {"%0000 is a NUL and two digits", "/a%0000", decode_nul},
        {"%01 is no NUL", "/a%01", decode_ok},
        {"%10 is no NUL", "/a%10", decode_ok},
        {"%0 at the end is copied", "/a%0", decode_ok},
        {"%%00 is a percent and a NUL", "/a%%00", decode_nul},
        {"%2500 is a percent and two digits", "/a%2500", decode_ok},
        {"%00 in the query is not decoded", "/a?x=%00", decode_ok},
        {"%00 after the blank is not decoded", "/a HTTP/1.1%00", decode_ok},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        bool overrun = false;
        decode_result result = decode_ok;
        decode(r.src, 1022, &overrun, &result);
        EXPECT_EQ(result, r.expected);
        EXPECT_FALSE(overrun);
    }
}

// A target whose decoded form does not fit is reported, never taken for a shorter one.
TEST(UrlDecodePath, ReportsATargetTooLongForTheBuffer)
{
    // The decoded length up to the blank or question mark decides. With size 4094 the limit is
    // 4093 bytes, so 4093 escapes fit although they take 12279 characters in src, and a 900-byte
    // query adds nothing.
    struct row {
        const char* label;
        std::string src;
        std::size_t size;
        decode_result expected;
    } rows[] = {
        {"4093 bytes fit a 4094-byte buffer", std::string(4093, 'b'), 4094, decode_ok},
        {"4094 bytes do not", std::string(4094, 'b'), 4094, decode_too_long},
        {"far too long", std::string(4900, 'b'), 4094, decode_too_long},
        {"4093 bytes as escapes fit", [] { std::string s; for (int i = 0; i < 4093; i++) s += "%41"; return s; }(),
         4094, decode_ok},
        {"4094 bytes as escapes do not", [] { std::string s; for (int i = 0; i < 4094; i++) s += "%41"; return s; }(),
         4094, decode_too_long},
        {"what fits, then a query", std::string(4093, 'b') + "?" + std::string(900, 'q'), 4094, decode_ok},
        {"what fits, then the version", std::string(4093, 'b') + " HTTP/1.1", 4094, decode_ok},
        {"one byte more before the query", std::string(4094, 'b') + "?x", 4094, decode_too_long},
        {"too long wins over a NUL before the cut", "/a%00" + std::string(4094, 'b'), 4094, decode_too_long},
        {"too long wins over a NUL after the cut", std::string(4094, 'b') + "%00", 4094, decode_too_long},
        {"a NUL in what fits", "/a%00" + std::string(100, 'b'), 4094, decode_nul},
        {"small buffer, exact fit", "abc", 4, decode_ok},
        {"small buffer, one byte over", "abcd", 4, decode_too_long},
        {"size 1 and an empty target", "", 1, decode_ok},
        {"size 1 and a blank first", " x", 1, decode_ok},
        {"size 1 and a byte", "a", 1, decode_too_long},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        bool overrun = false;
        decode_result result = decode_ok;
        decode(r.src, r.size, &overrun, &result);
        EXPECT_EQ(result, r.expected);
        EXPECT_FALSE(overrun) << "no byte written past size";
    }
}
