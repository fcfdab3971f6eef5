#include "http/header_line.h"

#include <gtest/gtest.h>

#include <string>

// The dispatcher asks for Content-Length and Transfer-Encoding and the file responder for its three
// conditions with this one matcher: the name in any case, the colon right behind it, the value after
// its blanks and tabs.
TEST(HeaderValue, MatchesTheWholeNameInAnyCase)
{
    struct row {
        const char* label;
        const char* line;
        const char* name;
        const char* value; // nullptr: the line is of another name
    } rows[] = {
        {"the name as written", "Content-Length: 5", "Content-Length", "5"},
        {"lower case", "content-length: 5", "Content-Length", "5"},
        {"upper case", "RANGE: bytes=0-1", "Range", "bytes=0-1"},
        {"no blank after the colon", "Range:bytes=0-1", "Range", "bytes=0-1"},
        {"blanks and tabs are passed over", "If-Range: \t \tThu, 01 Jan 1970", "If-Range", "Thu, 01 Jan 1970"},
        {"an empty value", "Range:", "Range", ""},
        {"a value of blanks alone", "Range:  \t", "Range", ""},
        {"trailing blanks stay in the value", "Range: x  ", "Range", "x  "},
        {"a blank before the colon is another name", "Range : x", "Range", nullptr},
        {"a longer name that starts with it", "Range-Unit: x", "Range", nullptr},
        {"If-Range is no Range", "If-Range: x", "Range", nullptr},
        {"a shorter name", "Rang: x", "Range", nullptr},
        {"a line without a colon", "Range", "Range", nullptr},
        {"an empty line", "", "Range", nullptr},
        {"a folded continuation line", " Range: x", "Range", nullptr},
        {"a non-ASCII byte is not folded", "R\xC3\xA4nge: x", "Range", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        const char* got = header_value(r.line, r.name);
        if (r.value == nullptr) {
            EXPECT_EQ(got, nullptr) << got;
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, r.value);
        }
    }
}
