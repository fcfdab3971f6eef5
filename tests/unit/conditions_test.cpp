/*
 * Feeds request header lines to conditions_read_line and checks what decide_answer then makes of
 * them for a file of a given size and date: the status, the byte span, the body length and the
 * Content-Range flag. Most tests are tables: check_rows passes each row to decide, which resets
 * the conditions object, reads the row's lines in order and asks for the answer, and then compares
 * that with the expected one. conditions_init has to run before the first line of a request,
 * because counts and stored values build up from line to line. The last test drives the reader
 * directly and watches its running count.
 */
#include "content/conditions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
// The Last-Modified date text of the file in these tests, and texts that are not it.
const std::string D = "Wed, 15 Jul 2026 13:05:09 GMT";
// Same length and layout as D, one day earlier, so a comparison that looked only at the length or
// the time of day would take it for a match.
const std::string older = "Tue, 14 Jul 2026 13:05:09 GMT";
// The same instant as D in the older HTTP date form. The rows expect it not to match, which pins
// the comparison to the text of the date rather than to the moment it names.
const std::string other_form = "Wednesday, 15-Jul-26 13:05:09 GMT";

constexpr std::int64_t gib = 1024LL * 1024 * 1024;
// 5368709120 bytes. The rows write such offsets out in digits, as a client would, so these
// constants and the digits have to be changed together.
constexpr std::int64_t five_gib = 5 * gib;
// 4294967296, or 2 to the power 32: the first offset that no longer fits in 32 bits.
constexpr std::int64_t four_gib = 4 * gib;

// What a row demands of the file_answer. Not every field is compared: check_rows picks them by
// status and content_range, so a field it passes over may hold any filler.
struct expected_answer {
    int status;
    std::int64_t first;       // checked unless 416
    std::int64_t last;        // checked when the head carries Content-Range
    std::int64_t body_length; // exact when above 0; otherwise the answer's must be 0 or less
    // Compared for equality, so the answer has to hold exactly 1 or 0; another nonzero value would
    // fail.
    int content_range;
};

// For 1000 bytes this is {200, 0, 999, 1000, 1}: even a plain 200 is expected to set the
// Content-Range flag. For 0 bytes the last position comes out as -1, but the flag is 0 then and
// check_rows leaves it alone.
expected_answer whole(std::int64_t size) { return {200, 0, size - 1, size, size > 0 ? 1 : 0}; }
// Both positions are inclusive, hence the + 1: 100 to 199 is 100 bytes, and 0 to 0 is one.
expected_answer part(std::int64_t first, std::int64_t last) { return {206, first, last, last - first + 1, 1}; }
// HTTP sends no body with a 304, yet the answer is still expected to describe the whole file, with
// the same span, length and flag as a 200.
expected_answer not_modified(std::int64_t size) { return {304, 0, size - 1, size, size > 0 ? 1 : 0}; }
// Only the status and the flag of 0 are compared here; the other zeros are filler.
const expected_answer unsatisfiable = {416, 0, 0, 0, 0};

// One request against one file. The lines stand in order of arrival, which matters where a later
// line replaces an earlier one, and a file_size of -1 means that the size is not known.
struct row {
    std::string label;
    std::vector<std::string> lines;
    std::int64_t file_size;
    expected_answer expected;
    // Last and with a default, so that the tables can leave it out; false makes decide pass a null
    // date.
    bool has_date = true;
};

// Plays one whole request: reset, read each line, decide. The answer is returned by value, so it
// stays valid when the next row reuses the conditions object.
file_answer decide(const row& r)
{
    static request_conditions c; // large; one at a time
    // The object is static and outlives the call; without this reset the Range lines and dates of
    // the previous row would count in this one.
    conditions_init(&c);
    for (const std::string& line : r.lines)
        conditions_read_line(&c, line.c_str());
    file_answer a{};
    // No row expects -1, so a decide_answer that returns without setting a status fails the row
    // instead of leaving a plausible zero behind.
    a.status = -1;
    decide_answer(&c, r.has_date ? D.c_str() : nullptr, r.file_size, &a);
    return a;
}

// Uses EXPECT rather than ASSERT checks, so one run reports every failing row, and the trace adds
// the row's label to each message.
void check_rows(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        file_answer a = decide(r);
        const expected_answer& e = r.expected;
        EXPECT_EQ(a.status, e.status);
        EXPECT_EQ(a.content_range, e.content_range) << "Content-Range line";
        // A 416 has no span to compare, and unsatisfiable holds only filler from here on.
        if (e.status == 416)
            continue;
        EXPECT_EQ(a.first, e.first) << "first body byte";
        // Without the flag the last position has no agreed value: whole(0) carries -1 and the rows
        // of unknown size carry 0.
        if (e.content_range) {
            EXPECT_EQ(a.last, e.last) << "last byte of Content-Range";
        }
        // A row that expects 0 accepts 0 as well as -1, so decide_answer is free to mark a missing
        // length either way.
        if (e.body_length > 0) {
            EXPECT_EQ(a.body_length, e.body_length) << "Content-Length";
        } else {
            EXPECT_LE(a.body_length, 0) << "no Content-Length";
        }
    }
}

// The text goes in unchanged right after "bytes=", so range("-5") is a suffix and range("") leaves
// nothing to parse. Rows that need other spacing or letter case spell out the whole line.
std::string range(const std::string& text) { return "Range: bytes=" + text; }
std::string if_range(const std::string& value) { return "If-Range: " + value; }
std::string ims(const std::string& value) { return "If-Modified-Since: " + value; }
} // namespace

// Positions count from 0, so a file of 1000 bytes ends at 999. A last position beyond that is cut
// back to 999, while a first position of 1000 or more gives 416. The final rows settle how the
// value is found: blanks after "bytes=" are skipped, other text may stand before it, and a line
// without it changes nothing.
TEST(DecideAnswer, SingleRangeForms)
{
    check_rows({
        {"no conditions", {}, 1000, whole(1000)},
        {"first and last", {range("100-199")}, 1000, part(100, 199)},
        {"from a first position", {range("900-")}, 1000, part(900, 999)},
        {"0-0 is one byte", {range("0-0")}, 1000, part(0, 0)},
        {"last byte alone", {range("999-999")}, 1000, part(999, 999)},
        {"from the last byte", {range("999-")}, 1000, part(999, 999)},
        {"the whole file as a range", {range("0-999")}, 1000, part(0, 999)},
        {"last position at the end is clamped", {range("500-1000")}, 1000, part(500, 999)},
        {"last position far past the end is clamped", {range("0-5000")}, 1000, part(0, 999)},
        {"first position at the end", {range("1000-")}, 1000, unsatisfiable},
        {"first and last at the end", {range("1000-1000")}, 1000, unsatisfiable},
        {"first position far past the end", {range("5000-6000")}, 1000, unsatisfiable},
        {"blank after bytes=", {"Range: bytes= 100-199"}, 1000, part(100, 199)},
        {"bytes= found further on in the line", {"Range: x bytes=10-19"}, 1000, part(10, 19)},
        {"a Range without bytes= is ignored", {"Range: items=0-9"}, 1000, whole(1000)},
    });
}

// A suffix of n bytes starts at size - n, so 100 of 1000 starts at 900. When n exceeds the size
// the start has to stop at 0 instead of going negative. A suffix of 0 asks for no bytes and gives
// 416, not an empty 206.
TEST(DecideAnswer, SuffixRanges)
{
    check_rows({
        {"last 100 bytes", {range("-100")}, 1000, part(900, 999)},
        {"last byte", {range("-1")}, 1000, part(999, 999)},
        {"all but the first byte", {range("-999")}, 1000, part(1, 999)},
        {"suffix equal to the size", {range("-1000")}, 1000, part(0, 999)},
        {"suffix above the size", {range("-5000")}, 1000, part(0, 999)},
        {"suffix of the largest number", {range("-9223372036854775807")}, 1000, part(0, 999)},
        {"empty suffix", {range("-0")}, 1000, unsatisfiable},
    });
}

// A range that cannot be read is dropped and the whole file goes out with 200, unlike a readable
// one past the end, which gives 416. The two rows with 9223372036854775807 sit on the limit of
// int64_t: that last position has to be clamped to 999 before a length is worked out, because 0 to
// that value plus one would overflow.
TEST(DecideAnswer, InvalidRangesAreIgnored)
{
    check_rows({
        {"last below first", {range("500-100")}, 1000, whole(1000)},
        {"letters", {range("abc")}, 1000, whole(1000)},
        {"a lone dash", {range("-")}, 1000, whole(1000)},
        {"nothing after bytes=", {range("")}, 1000, whole(1000)},
        {"two dashes", {range("--5")}, 1000, whole(1000)},
        {"letters after the first position", {range("x5-9")}, 1000, whole(1000)},
        {"largest 64-bit first position is a number", {range("9223372036854775807-")}, 1000, unsatisfiable},
        {"largest 64-bit last position is clamped", {range("0-9223372036854775807")}, 1000, part(0, 999)},
        {"invalid with If-Range", {range("500-100"), if_range(D)}, 1000, whole(1000)},
    });
}

// A number past any 64-bit value is a position past the end of any file.
TEST(DecideAnswer, PositionsBeyondSixtyFourBits)
{
    // 9223372036854775808 is one more than int64_t can hold. If such a number wrapped round it
    // would turn negative or small, and the row would fail with a wrong span or a whole file.
    // Instead a last position is clamped, a first position gives 416 and a suffix covers the file,
    // just as for large numbers that do fit.
    check_rows({
        {"last position beyond 64 bits reaches the end", {range("0-99999999999999999999999")}, 1000, part(0, 999)},
        {"last position just beyond 64 bits", {range("10-9223372036854775808")}, 1000, part(10, 999)},
        {"last position beyond 64 bits from the middle", {range("900-99999999999999999999")}, 1000, part(900, 999)},
        {"last position beyond 64 bits in a list", {range("5-99999999999999999999,0-1")}, 1000, part(5, 999)},
        {"first position beyond 64 bits", {range("99999999999999999999-")}, 1000, unsatisfiable},
        {"first and last beyond 64 bits", {range("99999999999999999999-99999999999999999999")}, 1000,
         unsatisfiable},
        {"first beyond 64 bits with If-Range gives the whole file", {range("99999999999999999999-"), if_range(D)},
         1000, whole(1000)},
        {"suffix beyond 64 bits is the whole file", {range("-99999999999999999999")}, 1000, part(0, 999)},
        {"last position beyond 64 bits with If-Range", {range("0-99999999999999999999"), if_range(D)}, 1000,
         part(0, 999)},
        {"last position beyond 64 bits with an older If-Range", {range("0-99999999999999999999"), if_range(older)},
         1000, whole(1000)},
        {"letters after a last position beyond 64 bits", {range("0-99999999999999999999x")}, 1000, part(0, 999)},
    });
    // Here the first position needs more than 32 bits while the last exceeds 64, so clamping one
    // must not disturb the other: the part is exactly 1 GiB, 1073741824 bytes.
    check_rows({
        {"last position beyond 64 bits on a 5 GiB file", {range("4294967296-99999999999999999999")}, five_gib,
         part(four_gib, five_gib - 1)},
    });
}

// Only the range before the first comma decides, and the answer is a single part. A later range is
// no fallback: "1000-,0-99" stays a 416 and "500-100,0-99" gives the whole file, although 0-99
// would fit in both.
TEST(DecideAnswer, ListsUseTheirFirstRange)
{
    check_rows({
        {"two ranges", {range("0-99,200-299")}, 1000, part(0, 99)},
        {"two ranges, later first", {range("200-299,0-99")}, 1000, part(200, 299)},
        {"first of the list unsatisfiable", {range("1000-,0-99")}, 1000, unsatisfiable},
        {"first of the list invalid", {range("500-100,0-99")}, 1000, whole(1000)},
        {"suffix first", {range("-10,0-99")}, 1000, part(990, 999)},
    });
}

// The reader adds 1 for a Range line and 2 for an If-Range line. One Range gives 1 and a Range
// with If-Range gives 3; two Range lines give 2, the same sum as an If-Range alone, and both of
// those get the whole file. An If-Range value matches when it begins with the file's date, so a
// tail is accepted but a shortened date is not. With If-Range present, a range that cannot be met
// yields 200 instead of 416.
TEST(DecideAnswer, CountingOfRangeAndIfRangeLines)
{
    check_rows({
        {"If-Range alone", {if_range(D)}, 1000, whole(1000)},
        {"two Range lines", {range("0-9"), range("20-29")}, 1000, whole(1000)},
        {"two Range lines, both unsatisfiable", {range("2000-"), range("3000-")}, 1000, whole(1000)},
        {"Range with matching If-Range", {range("100-199"), if_range(D)}, 1000, part(100, 199)},
        {"If-Range before Range", {if_range(D), range("100-199")}, 1000, part(100, 199)},
        {"If-Range value beginning with the date", {range("100-199"), if_range(D + "; x")}, 1000, part(100, 199)},
        {"If-Range with an older date", {range("100-199"), if_range(older)}, 1000, whole(1000)},
        {"If-Range in another date form", {range("100-199"), if_range(other_form)}, 1000, whole(1000)},
        {"If-Range with an entity tag", {range("100-199"), if_range("\"abc\"")}, 1000, whole(1000)},
        {"If-Range with an empty value", {range("100-199"), "If-Range: "}, 1000, whole(1000)},
        {"If-Range with a shortened date", {range("100-199"), if_range(D.substr(0, 20))}, 1000, whole(1000)},
        {"unsatisfiable with If-Range gives the whole file", {range("1000-"), if_range(D)}, 1000, whole(1000)},
        {"empty suffix with If-Range", {range("-0"), if_range(D)}, 1000, whole(1000)},
        {"two Range lines and If-Range use the last", {range("0-9"), range("20-29"), if_range(D)}, 1000,
         part(20, 29)},
        {"Range and two If-Range lines", {range("100-199"), if_range(D), if_range(D)}, 1000, part(100, 199)},
        {"a Range line without bytes= is not counted", {"Range: items=0-9", range("100-199")}, 1000,
         part(100, 199)},
        {"unsatisfiable single Range", {range("1000-")}, 1000, unsatisfiable},
    });
}

// The value matches when it begins with the file's date, so "; length=1000" or a tail of 3000
// characters does no harm, while an empty value must not count as a match. Of two lines the later
// one replaces the earlier. A match is settled before any range, which is why it gives 304 even
// where the Range alone would give 416.
TEST(DecideAnswer, IfModifiedSince)
{
    check_rows({
        {"matching date", {ims(D)}, 1000, not_modified(1000)},
        {"matching date with a length after it", {ims(D + "; length=1000")}, 1000, not_modified(1000)},
        {"matching date followed by a long tail", {ims(D + std::string(3000, 'x'))}, 1000, not_modified(1000)},
        {"the same instant in another form", {ims(other_form)}, 1000, whole(1000)},
        {"an older date", {ims(older)}, 1000, whole(1000)},
        {"an empty value", {"If-Modified-Since: "}, 1000, whole(1000)},
        {"the later line counts: match then other", {ims(D), ims(older)}, 1000, whole(1000)},
        {"the later line counts: other then match", {ims(older), ims(D)}, 1000, not_modified(1000)},
        {"a match wins over a Range", {ims(D), range("100-199")}, 1000, not_modified(1000)},
        {"a match wins over Range and If-Range", {range("100-199"), if_range(D), ims(D)}, 1000, not_modified(1000)},
        {"a match wins over an unsatisfiable Range", {range("1000-"), ims(D)}, 1000, not_modified(1000)},
        {"no match: the Range applies", {ims(older), range("100-199")}, 1000, part(100, 199)},
        {"no match: an unsatisfiable Range gives 416", {ims(older), range("1000-")}, 1000, unsatisfiable},
        {"a match on an empty file", {ims(D)}, 0, not_modified(0)},
    });
}

// A name has to start the line and be followed at once by its colon; its case and the blanks or
// tabs around the value are free. The If-Range rows with an older date are the telling ones: had
// the line been missed, the Range alone would give 206, whereas the rows with the matching date
// give 206 either way.
TEST(DecideAnswer, HeaderNamesInAnyCaseWithOptionalBlanks)
{
    check_rows({
        {"lower-case range", {"range: bytes=0-1"}, 1000, part(0, 1)},
        {"upper-case RANGE", {"RANGE: bytes=0-1"}, 1000, part(0, 1)},
        {"Range without the blank", {"Range:bytes=0-1"}, 1000, part(0, 1)},
        {"lower-case range without the blank", {"range:bytes=0-9"}, 1000, part(0, 9)},
        {"two blanks before and one after the value", {"RANGE:  bytes=0-9 "}, 1000, part(0, 9)},
        {"tabs before and after the value", {"Range:\tbytes=0-9\t"}, 1000, part(0, 9)},
        {"an open range with a blank after it", {"range: bytes=990- "}, 1000, part(990, 999)},
        {"a suffix with a tab after it", {"range: bytes=-10\t"}, 1000, part(990, 999)},
        {"Range not at the start", {" Range: bytes=0-1"}, 1000, whole(1000)},
        {"a blank before the colon", {"Range : bytes=0-1"}, 1000, whole(1000)},
        {"another header ending in Range", {"X-Range: bytes=0-1"}, 1000, whole(1000)},
        {"another header starting with Range", {"Ranges: bytes=0-1"}, 1000, whole(1000)},
        {"the name alone", {"Range"}, 1000, whole(1000)},
        {"lower-case if-modified-since", {"if-modified-since: " + D}, 1000, not_modified(1000)},
        {"If-Modified-Since without the blank", {"If-Modified-Since:" + D}, 1000, not_modified(1000)},
        {"IF-MODIFIED-SINCE with tabs and blanks", {"IF-MODIFIED-SINCE:\t " + D + "  "}, 1000, not_modified(1000)},
        {"lower-case if-range with its date", {range("100-199"), "if-range: " + D}, 1000, part(100, 199)},
        {"lower-case if-range with an older date", {range("100-199"), "if-range: " + older}, 1000, whole(1000)},
        {"If-Range without the blank, older date", {range("100-199"), "If-Range:" + older}, 1000, whole(1000)},
        {"IF-RANGE with a blank after the date", {"range: bytes=100-199", "IF-RANGE: " + D + " "}, 1000,
         part(100, 199)},
    });
}

// For an empty file each Range is ignored and the answer is 200, not 416. With size -1 a readable
// Range gives 416, but an unreadable one, or one with If-Range, still gives 200. Those answers are
// written out with zeros, so check_rows asks only for a first byte of 0, no Content-Range and a
// length of 0 or less.
TEST(DecideAnswer, EmptyAndUnmeasuredFiles)
{
    check_rows({
        {"empty file", {}, 0, whole(0)},
        {"empty file ignores 0-0", {range("0-0")}, 0, whole(0)},
        {"empty file ignores a first position", {range("5-")}, 0, whole(0)},
        {"empty file ignores a suffix", {range("-10")}, 0, whole(0)},
        {"empty file ignores Range with If-Range", {range("0-9"), if_range(D)}, 0, whole(0)},
        {"unknown size", {}, -1, {200, 0, 0, 0, 0}},
        {"unknown size with a Range", {range("0-10")}, -1, unsatisfiable},
        {"unknown size with a suffix", {range("-10")}, -1, unsatisfiable},
        {"unknown size with Range and If-Range", {range("0-10"), if_range(D)}, -1, {200, 0, 0, 0, 0}},
        {"unknown size with an invalid Range", {range("500-100")}, -1, {200, 0, 0, 0, 0}},
        {"unknown size with a matching date", {ims(D)}, -1, {304, 0, 0, 0, 0}},
    });
}

// With no date to compare, neither conditional header can match: If-Modified-Since gives no 304
// and If-Range turns the range into the whole file. A Range by itself needs no date and still
// applies.
TEST(DecideAnswer, FileWithoutLastModified)
{
    row no_date_ims{"If-Modified-Since is not compared", {ims(D)}, 1000, whole(1000)};
    row no_date_range{"a Range still applies", {range("100-199")}, 1000, part(100, 199)};
    row no_date_if_range{"If-Range cannot match", {range("100-199"), if_range(D)}, 1000, whole(1000)};
    // Set after the rows are built, since their initializers stop before has_date and leave it
    // true.
    no_date_ims.has_date = no_date_range.has_date = no_date_if_range.has_date = false;
    check_rows({no_date_ims, no_date_range, no_date_if_range});
}

// Catches offsets or sizes cut to 32 bits. 4294967296 would become 0 and serve the start of the
// file, and a size of 5 GiB would read as 1 GiB and turn the higher ranges into 416. The row from
// 4294967295 to 4294967296 is two bytes long, one on each side of that limit.
TEST(DecideAnswer, RangesBeyondFourGibibytes)
{
    check_rows({
        {"whole file", {}, five_gib, whole(five_gib)},
        {"100 bytes past 4 GiB", {range("4294967296-4294967395")}, five_gib, part(four_gib, four_gib + 99)},
        {"from 4 GiB to the end", {range("4294967296-")}, five_gib, part(four_gib, five_gib - 1)},
        {"across the 32-bit boundary", {range("4294967295-4294967296")}, five_gib, part(four_gib - 1, four_gib)},
        {"last 100 bytes", {range("-100")}, five_gib, part(five_gib - 100, five_gib - 1)},
        {"last byte", {range("5368709119-")}, five_gib, part(five_gib - 1, five_gib - 1)},
        {"first position at the end", {range("5368709120-")}, five_gib, unsatisfiable},
        {"last position clamped", {range("0-5368709120")}, five_gib, part(0, five_gib - 1)},
        {"matching date", {ims(D)}, five_gib, not_modified(five_gib)},
    });
}

// Fixes the weights that decide_answer relies on: 1 for a Range line with "bytes=", 2 for an
// If-Range line. The value is not judged at this stage, so "bytes=abc" and an empty If-Range count
// too.
TEST(ConditionsReadLine, CountsRangeAndIfRangeLines)
{
    static request_conditions c;
    conditions_init(&c);
    EXPECT_EQ(c.range_count, 0);
    EXPECT_STREQ(c.ims_value, "");
    // count_after is the running total, not what the line adds, so a step put in the middle shifts
    // the totals after it.
    struct step {
        const char* line;
        int count_after;
    } steps[] = {
        {"Host: 127.0.0.1", 0},
        {"Range: bytes=1-2", 1},
        {"If-Range: x", 3},
        {"Range: items=1-2", 3},
        {"Range: bytes=abc", 4},
        {"range: bytes=1-2", 5},
        {"If-Range:x", 7},
        {"If-Range: ", 9},
        {"Range : bytes=1-2", 9},
        {"X-If-Range: x", 9},
    };
    // No reset between steps: the sum is meant to grow, here 1 + 2 + 1 + 1 + 2 + 2 = 9, with the
    // ignored lines adding nothing.
    for (const step& s : steps) {
        SCOPED_TRACE(s.line);
        conditions_read_line(&c, s.line);
        EXPECT_EQ(c.range_count, s.count_after);
    }
    // The stored value starts after the name, the colon and the blank, which lets it be compared
    // directly with a file's date.
    conditions_read_line(&c, "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(c.ims_value, "Thu, 01 Jan 1970 00:00:00 GMT");

    // A second reset on a used object has to clear both the count of 9 and the stored date, as
    // happens when one object serves several requests.
    conditions_init(&c);
    EXPECT_EQ(c.range_count, 0);
    EXPECT_STREQ(c.ims_value, "");
    file_answer a{};
    decide_answer(&c, D.c_str(), 1000, &a);
    EXPECT_EQ(a.status, 200) << "conditions_init forgets the earlier lines";
}
