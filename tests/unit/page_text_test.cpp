/*
 * Checks two functions that write converted text into a buffer of limited size: html_escape turns
 * markup characters into entities, and encode_link turns bytes of a path into percent escapes.
 * Most cases pass through check_rows, which compares the text and looks for writes beyond the
 * size. For both, the size includes the ending NUL, a cut falls between whole replacements, and
 * size 0 leaves the buffer alone.
 */
#include "content/page_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
struct row {
    const char* label;
    std::string src;
    std::size_t size;
    std::string expected;
};

// Takes either function, as both are called with source, buffer and size. A row's size must be
// from 1 to 600: with 0 no NUL would be written, and reading dst as a string would run past its
// end.
template <typename Fn>
void check_rows(Fn fn, const std::initializer_list<row>& rows)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        char dst[600];
        // The fill marks untouched bytes, so the loop below can find a write at or after r.size.
        std::memset(dst, 'x', sizeof dst);
        fn(r.src.c_str(), dst, r.size);
        EXPECT_EQ(std::string(dst), r.expected);
        for (std::size_t i = r.size; i < sizeof dst; i++)
            if (dst[i] != 'x') {
                ADD_FAILURE() << "byte " << i << " written past size " << r.size;
                break;
            }
    }
}
} // namespace

TEST(HtmlEscape, EscapesMarkupCharacters)
{
    // An ampersand is replaced whatever follows it, so "&amp;" gains a second "amp;". The literals
    // are split after \x9F because the "e" would otherwise be read as another hex digit.
    check_rows(html_escape, {
        {"plain name", "a.txt", 64, "a.txt"},
        {"ampersand", "a&b", 64, "a&amp;b"},
        {"less than", "<", 64, "&lt;"},
        {"greater than", ">", 64, "&gt;"},
        {"double quote", "\"", 64, "&quot;"},
        {"script name", "<script>alert(\"x\")</script>", 64,
         "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
        {"single quote, hash, percent and blank unchanged", "it's #1 100% a b", 64, "it's #1 100% a b"},
        {"an existing entity is escaped again", "&amp;", 64, "&amp;amp;"},
        {"German UTF-8 kept", "Gr\xC3\xBC\xC3\x9F" "e.txt", 64, "Gr\xC3\xBC\xC3\x9F" "e.txt"},
        {"Chinese UTF-8 kept", "\xE4\xB8\xAD\xE6\x96\x87", 64, "\xE4\xB8\xAD\xE6\x96\x87"},
        {"slashes unchanged", "/docs/sub/", 64, "/docs/sub/"},
        {"empty", "", 64, ""},
    });
}

TEST(HtmlEscape, CutsNeverSplitAnEntity)
{
    // "a&amp;" is 6 characters, so it needs size 7 with the NUL; at size 6 only "a" remains. Once
    // a replacement is left out the output ends, even if a later plain character would fit.
    check_rows(html_escape, {
        {"size 1 gives empty", "abc", 1, ""},
        {"plain text cut at size - 1", "abcdef", 4, "abc"},
        {"entity that does not fit is left out", "a&b", 4, "a"},
        {"entity one byte short", "a&b", 6, "a"},
        {"entity that just fits", "a&b", 7, "a&amp;"},
        {"everything fits", "a&b", 8, "a&amp;b"},
        {"nothing after a left-out entity", "a\"bcdef", 7, "a"},
        {"size 1 with an entity first", "<", 1, ""},
    });
}

TEST(HtmlEscape, SizeZeroWritesNothing)
{
    // With size 0 there is no room even for the NUL, so the first byte must keep its fill.
    char dst[2] = {'x', 'x'};
    html_escape("abc", dst, 0);
    EXPECT_EQ(dst[0], 'x');
}

TEST(EncodeLink, KeepsUnreservedBytesAndEncodesTheRest)
{
    // A percent sign is encoded too, so "/%41" becomes "/%2541" and decodes back to the same name.
    // Bytes from 0x80 up are negative where char is signed, yet must give exactly two hex digits.
    check_rows(encode_link, {
        {"plain path", "/docs/a.txt", 64, "/docs/a.txt"},
        {"every kept character", "/AZaz09-._~/", 64, "/AZaz09-._~/"},
        {"blank", "/a b.txt", 64, "/a%20b.txt"},
        {"hash", "/a#b", 64, "/a%23b"},
        {"question mark", "/a?b", 64, "/a%3Fb"},
        {"percent", "/%41", 64, "/%2541"},
        {"markup characters", "/<a>&\"", 64, "/%3Ca%3E%26%22"},
        {"plus, equals, semicolon, colon, comma", "/+=;:,", 64, "/%2B%3D%3B%3A%2C"},
        {"single quote and backslash", "/'\\", 64, "/%27%5C"},
        {"control bytes", "/\r\n\x01", 64, "/%0D%0A%01"},
        {"DEL", "/\x7f", 64, "/%7F"},
        {"German UTF-8", "/\xC3\xBC", 64, "/%C3%BC"},
        {"Chinese UTF-8", "/\xE4\xB8\xAD", 64, "/%E4%B8%AD"},
        {"byte 0x80 and 0xFF", "/\x80\xff", 64, "/%80%FF"},
        {"empty", "", 64, ""},
    });
}

TEST(EncodeLink, LeadingSlashesCollapseToOne)
{
    // Browsers take a link starting with two slashes as naming a host, so the leading run shrinks
    // to one. The 300-slash row shows that the size limits the output and not the input.
    check_rows(encode_link, {
        {"one slash stays", "/docs/a", 64, "/docs/a"},
        {"two slashes", "//docs/a", 64, "/docs/a"},
        {"three slashes", "///elsewhere/x", 64, "/elsewhere/x"},
        {"slashes only", "////", 64, "/"},
        {"lone slash", "/", 64, "/"},
        {"inner double slash kept", "/a//b", 64, "/a//b"},
        {"trailing double slash kept", "/a//", 64, "/a//"},
        {"no leading slash", "a//b", 64, "a//b"},
        {"many leading slashes", std::string(300, '/') + "x", 64, "/x"},
    });
}

TEST(EncodeLink, CutsNeverSplitAnEscape)
{
    // "/ab%20" needs 6 + 1 = 7 bytes. Dropped slashes use no room: "//abcdef" at size 3 still
    // gives "/a".
    check_rows(encode_link, {
        {"size 1 gives empty", "/abc", 1, ""},
        {"size 1 with a byte to encode", " ", 1, ""},
        {"plain text cut at size - 1", "/abcdef", 4, "/ab"},
        {"escape that does not fit is left out", "/ab c", 5, "/ab"},
        {"escape one byte short", "/ab c", 6, "/ab"},
        {"escape that just fits", "/ab c", 7, "/ab%20"},
        {"nothing after a left-out escape", "/a bcd", 5, "/a"},
        {"collapsed slashes then cut", "//abcdef", 3, "/a"},
    });
}

TEST(EncodeLink, SizeZeroWritesNothing)
{
    char dst[2] = {'x', 'x'};
    encode_link("/abc", dst, 0);
    EXPECT_EQ(dst[0], 'x');
}
