/*
 * Checks two functions that make text fit for a one-line access record: escape_log_text, which
 * escapes one text into a bounded buffer, and format_access_record, which joins stamp, info, code,
 * reason and subject. Tables of rows give the escaped form of single texts first, then whole
 * records, then records cut to fit. Both helpers, check_escape_rows and record, fill the buffer
 * with 'x' beforehand, so a write past the given size shows as a changed byte. The two results
 * differ in meaning: the first function returns the length the whole escaped text would have, the
 * second the length of the line it wrote.
 */
#include "http/access_record.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {
// The largest size_t value, which no row's real length reaches, so it can mark rows whose text is
// not cut.
constexpr std::size_t as_shown = static_cast<std::size_t>(-1); // the whole escaped text is what is expected

// One call and its outcome. A row whose text is cut must set whole itself, because
// strlen(expected) then counts only the part that was kept: "abcdef" with size 4 gives "abc" but
// the result 6.
struct escape_row {
    const char* label;
    const char* src;
    std::size_t size;
    const char* expected;
    std::size_t whole = as_shown; // the result: the length of the whole escaped text
};

// Runs each row against a fresh buffer; the trace adds the row's label to a failure message.
void check_escape_rows(const std::vector<escape_row>& rows)
{
    for (const escape_row& r : rows) {
        SCOPED_TRACE(r.label);
        char dst[80];
        std::memset(dst, 'x', sizeof dst);
        // The byte at dst[size] is read below as a guard, so size must stay under 80. A row with a
        // larger size ends the helper here, before the call could write outside dst.
        ASSERT_LT(r.size, sizeof dst);
        std::size_t result = escape_log_text(r.src, dst, r.size);
        EXPECT_STREQ(dst, r.expected);
        EXPECT_EQ(dst[r.size], 'x') << "no byte written past size";
        EXPECT_EQ(result, r.whole == as_shown ? std::strlen(r.expected) : r.whole) << "length of the whole";
    }
}
} // namespace

// Bytes below 0x20 and DEL (0x7F) take four characters each, a backslash, an x and two upper-case
// hex digits. The blank and the tilde are the printable neighbours of these ranges and stay as
// they are.
TEST(EscapeLogText, ControlBytesBecomeHexEscapes)
{
    check_escape_rows({
        {"plain text unchanged", "GET /a.txt HTTP/1.1", 64, "GET /a.txt HTTP/1.1"},
        {"line feed", "a\nb", 64, "a\\x0Ab"},
        {"carriage return and line feed", "\r\n", 64, "\\x0D\\x0A"},
        {"tab", "a\tb", 64, "a\\x09b"},
        {"byte 0x01", "\x01", 64, "\\x01"},
        {"byte 0x1F is upper-case hex", "\x1f", 64, "\\x1F"},
        {"byte 0x1B", "\x1b[31m", 64, "\\x1B[31m"},
        {"DEL", "a\x7f", 64, "a\\x7F"},
        {"blank unchanged", " ", 64, " "},
        {"tilde unchanged", "~", 64, "~"},
        {"empty", "", 64, ""},
    });
}

// Without this rule a real LF and the four typed characters \x0A would give the same log text.
// With it the first gives a\x0A and the second a\x5Cx0A, so a reader can tell them apart.
TEST(EscapeLogText, BackslashIsEscapedSoNoTextLooksLikeAnEscape)
{
    check_escape_rows({
        {"a literal \\x0A is not taken for an escaped LF", "a\\x0A", 64, "a\\x5Cx0A"},
        {"lone backslash", "\\", 64, "\\x5C"},
        {"two backslashes", "\\\\", 64, "\\x5C\\x5C"},
        {"backslash path", "\\..\\secret", 64, "\\x5C..\\x5Csecret"},
    });
}

TEST(EscapeLogText, ValidUtf8StaysReadable)
{
    // The rows sit on the edges of the ranges, so a bound that is off by one fails here. A literal
    // is split, as in "\x9F" "e", where the next character is a hex digit, since the compiler
    // would otherwise take it into the \x escape.
    check_escape_rows({
        {"two-byte characters", "\xC3\xA9t\xC3\xA9", 64, "\xC3\xA9t\xC3\xA9"},
        {"German name", "Gr\xC3\xBC\xC3\x9F" "e", 64, "Gr\xC3\xBC\xC3\x9F" "e"},
        {"three-byte euro sign", "\xE2\x82\xAC", 64, "\xE2\x82\xAC"},
        {"four-byte emoji", "\xF0\x9F\x98\x80", 64, "\xF0\x9F\x98\x80"},
        {"U+00A0, the first after the C1 controls", "\xC2\xA0", 64, "\xC2\xA0"},
        {"U+07FF, the last of two bytes", "\xDF\xBF", 64, "\xDF\xBF"},
        {"U+0800, the first of three bytes", "\xE0\xA0\x80", 64, "\xE0\xA0\x80"},
        {"U+D7FF, the last before the surrogates", "\xED\x9F\xBF", 64, "\xED\x9F\xBF"},
        {"U+E000, the first after the surrogates", "\xEE\x80\x80", 64, "\xEE\x80\x80"},
        {"U+FFFF", "\xEF\xBF\xBF", 64, "\xEF\xBF\xBF"},
        {"U+10000, the first of four bytes", "\xF0\x90\x80\x80", 64, "\xF0\x90\x80\x80"},
        {"U+10FFFF, the last code point", "\xF4\x8F\xBF\xBF", 64, "\xF4\x8F\xBF\xBF"},
        {"U+2027, next to the line separator", "\xE2\x80\xA7", 64, "\xE2\x80\xA7"},
        {"U+202A, next to the paragraph separator", "\xE2\x80\xAA", 64, "\xE2\x80\xAA"},
    });
}

// These characters are valid UTF-8 but still escaped, since a viewer may break the line or act on
// them. Each byte gets its own escape: U+0085 is C2 85 and becomes eight characters, U+2028
// becomes twelve.
TEST(EscapeLogText, LineBreakingCharactersAreEscapedBytewise)
{
    check_escape_rows({
        {"U+0080, the first C1 control", "\xC2\x80", 64, "\\xC2\\x80"},
        {"U+0085 next line between letters", "a\xC2\x85" "b", 64, "a\\xC2\\x85b"},
        {"U+009B, the terminal's control sequence introducer", "\xC2\x9B" "31m", 64, "\\xC2\\x9B31m"},
        {"U+009F, the last C1 control", "\xC2\x9F", 64, "\\xC2\\x9F"},
        {"U+2028 line separator", "\xE2\x80\xA8", 64, "\\xE2\\x80\\xA8"},
        {"U+2029 paragraph separator", "/a\xE2\x80\xA9" "b", 64, "/a\\xE2\\x80\\xA9b"},
    });
}

// Only the bytes that belong to no valid sequence are escaped, and decoding resumes at the next
// byte. In C3 C3 A9 the first C3 is escaped and the following C3 A9 is kept; in E2 82 41 the two
// leading bytes are escaped and the A stays.
TEST(EscapeLogText, BytesOutsideValidUtf8AreEscaped)
{
    check_escape_rows({
        {"high bytes", "\x80\xff", 64, "\\x80\\xFF"},
        {"lone FF", "/\xFF", 64, "/\\xFF"},
        {"FE", "\xFE", 64, "\\xFE"},
        {"F5 starts no sequence", "\xF5\x80\x80\x80", 64, "\\xF5\\x80\\x80\\x80"},
        {"overlong slash C0 AF", "\xC0\xAF", 64, "\\xC0\\xAF"},
        {"overlong C1 BF", "\xC1\xBF", 64, "\\xC1\\xBF"},
        {"overlong of three bytes", "\xE0\x80\xAF", 64, "\\xE0\\x80\\xAF"},
        {"overlong of four bytes", "\xF0\x8F\xBF\xBF", 64, "\\xF0\\x8F\\xBF\\xBF"},
        {"surrogate U+D800", "\xED\xA0\x80", 64, "\\xED\\xA0\\x80"},
        {"surrogate U+DFFF", "\xED\xBF\xBF", 64, "\\xED\\xBF\\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 64, "\\xF4\\x90\\x80\\x80"},
        {"stray continuation byte", "a\x80" "b", 64, "a\\x80b"},
        {"two-byte sequence cut short at the end", "a\xC3", 64, "a\\xC3"},
        {"three-byte sequence cut short before ASCII", "\xE2\x82" "A", 64, "\\xE2\\x82" "A"},
        {"four-byte sequence cut short at the end", "\xF0\x9F\x98", 64, "\\xF0\\x9F\\x98"},
        {"valid after invalid", "\xFF\xC3\xA9", 64, "\\xFF\xC3\xA9"},
        {"lead byte before a whole sequence", "\xC3\xC3\xA9", 64, "\\xC3\xC3\xA9"},
    });
}

// A character is written whole or not at all, and the output stops at the first one that does not
// fit. For "a\nb" with size 5 there is room for 4 characters: after the a the escape would need 5
// in total, so it is left out, and so is the b, though it would fit. A valid character counts as
// one unit even when escaped, so U+0085 needs all 8 characters, while invalid bytes are cut one by
// one.
TEST(EscapeLogText, CutKeepsWholeCharacters)
{
    check_escape_rows({
        {"plain text cut at size - 1", "abcdef", 4, "abc", 6},
        {"size 1 gives empty", "abc", 1, "", 3},
        {"escape that does not fit whole is left out", "ab\n", 6, "ab", 6},
        {"escape that just fits", "ab\n", 7, "ab\\x0A"},
        {"nothing after a left-out escape", "a\nb", 5, "a", 6},
        {"cut between escapes", "\n\n", 8, "\\x0A", 8},
        {"UTF-8 sequence that does not fit whole is left out", "ab\xC3\xA9", 4, "ab", 4},
        {"UTF-8 sequence that just fits", "ab\xC3\xA9", 5, "ab\xC3\xA9"},
        {"four-byte sequence not split", "a\xF0\x9F\x98\x80", 5, "a", 5},
        {"escaped U+0085 left out whole", "a\xC2\x85", 9, "a", 9},
        {"escaped U+0085 that just fits", "a\xC2\x85", 10, "a\\xC2\\x85"},
        {"escaped U+2028 left out whole", "\xE2\x80\xA8", 12, "", 12},
        {"bytes outside UTF-8 cut one at a time", "\xFF\xFE", 6, "\\xFF", 8},
    });
}

// With size 0 there is no room even for a terminator, so dst must stay untouched and may be null.
// The sum counts a, the escaped LF, b, the two bytes of the kept character and the escaped FF: 12.
TEST(EscapeLogText, SizeZeroMeasuresAndWritesNothing)
{
    char dst[2] = {'x', 'x'};
    EXPECT_EQ(escape_log_text("a\nb\xC3\xA9\xFF", dst, 0), 1u + 4 + 1 + 2 + 4);
    EXPECT_EQ(dst[0], 'x');
    EXPECT_EQ(escape_log_text("\xE2\x80\xA8", nullptr, 0), 12u) << "no buffer is needed to measure";
}

namespace {
// The stamp is passed in as text, so the expected lines do not depend on the clock or the time
// zone. It is 24 bytes long and the peer with its quotes 16; the room sums below use these
// lengths.
const std::string stamp = "Thu Jan 01 12:00:00 1970";
const std::string peer = "\"127.0.0.1:5000\"";
// The terminator takes one of these bytes, so a line holds at most 1023.
constexpr std::size_t line_size = 1024;

// Formats one record and returns it as a string, checking the buffer's bounds and the returned
// length on the way, so each test that calls it gets these checks too.
std::string record(const std::string& info, int code, const std::string& reason, const std::string& subject,
                   std::size_t size = line_size)
{
    // Eight guard bytes follow the size that format_access_record is told.
    std::vector<char> line(size + 8, 'x');
    std::size_t length =
        format_access_record(line.data(), size, stamp.c_str(), info.c_str(), code, reason.c_str(), subject.c_str());
    for (std::size_t i = size; i < line.size(); i++) {
        EXPECT_EQ(line[i], 'x') << "byte " << i << " written past size";
    }
    EXPECT_EQ(length, std::strlen(line.data())) << "the result is the line's length";
    return std::string(line.data());
}

// Built by appending: GCC 12 at -O3 takes the chain of operator+ for overlapping copies (-Wrestrict).
std::string tail(int code, const std::string& reason)
{
    // This is the part that must survive a cut, blanks and colon included: " 404 Not Found : " is
    // 17 bytes.
    std::string out = " ";
    out += std::to_string(code);
    out += ' ';
    out += reason;
    out += " : ";
    return out;
}

// What the info and subject may take together in a 1023-byte line.
std::size_t room_for(int code, const std::string& reason)
{
    // Takes off the terminator, the stamp, the 3 bytes of " : " and the tail. For 404 Not Found
    // that is 1024 - 1 - 24 - 3 - 17 = 979.
    return line_size - 1 - stamp.size() - 3 - tail(code, reason).size();
}

std::string repeat(const std::string& unit, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; i++)
        out += unit;
    return out;
}
} // namespace

TEST(FormatAccessRecord, ShortRecordsAreWrittenWholeAndEscaped)
{
    // An empty info or subject leaves its separators in place, hence the two blanks in " :  400"
    // and the blank at the end of the 404 rows. The per cent row would change if the info were
    // ever used as a format string.
    struct row {
        const char* label;
        std::string info;
        int code;
        std::string reason;
        std::string subject;
        std::string expected_after_stamp;
    } rows[] = {
        {"file", peer + " /a.txt ;", 200, "OK", "text/plain", " : " + peer + " /a.txt ; 200 OK : text/plain"},
        {"missing file: empty subject", peer + " /m ;", 404, "Not Found", "", " : " + peer + " /m ; 404 Not Found : "},
        {"default document", peer + " /docs/[index.html] ;", 200, "OK", "text/html",
         " : " + peer + " /docs/[index.html] ; 200 OK : text/html"},
        {"options", peer, 200, "OK", "OPTIONS", " : " + peer + " 200 OK : OPTIONS"},
        {"empty info", "", 400, "Bad Request", "", " :  400 Bad Request : "},
        {"info escaped", peer + " /a\nb\\x0A\xC2\x85\xFF ;", 404, "Not Found", "",
         " : " + peer + " /a\\x0Ab\\x5Cx0A\\xC2\\x85\\xFF ; 404 Not Found : "},
        {"subject escaped", peer, 501, "Not Implemented", "FOO /\xE2\x80\xA8\t\xC3\xA9 HTTP/1.1",
         " : " + peer + " 501 Not Implemented : FOO /\\xE2\\x80\\xA8\\x09\xC3\xA9 HTTP/1.1"},
        {"per cent signs unchanged", peer + " /%s%n ;", 404, "Not Found", "",
         " : " + peer + " /%s%n ; 404 Not Found : "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(record(r.info, r.code, r.reason, r.subject), stamp + r.expected_after_stamp);
    }
}

// When info and subject do not fit together, the cut one ends in "...", and the marker counts
// against the room. If both exceed half, the info gets room / 2 and the subject the rest: of 973
// bytes for 501, 486 and 487. A subject below half stays whole and leaves its unused share to the
// info, so 300 bytes of subject leave 673.
TEST(FormatAccessRecord, LongTextsAreCutAndTheCodeReasonAndSubjectStay)
{
    const std::size_t room_404 = room_for(404, "Not Found");
    const std::size_t room_200 = room_for(200, "OK");
    const std::size_t room_501 = room_for(501, "Not Implemented");
    const std::string t404 = tail(404, "Not Found");
    const std::string t200 = tail(200, "OK");
    const std::string t501 = tail(501, "Not Implemented");
    const std::string target_start = peer + " /";
    // Room for the info's kept part when it is cut with an empty subject.
    const std::size_t kept_404 = room_404 - 3 - target_start.size();
    // The 10 is the length of "text/plain", so info and subject fill the room for 200 OK to the
    // last byte. With one more byte the info loses its last 4 to make way for the marker.
    const std::string fits = target_start + std::string(room_200 - target_start.size() - 10, 'a');
    struct row {
        const char* label;
        std::string info;
        int code;
        std::string reason;
        std::string subject;
        std::string expected_after_stamp;
    } rows[] = {
        {"info that just fits", fits, 200, "OK", "text/plain", " : " + fits + t200 + "text/plain"},
        {"info one byte too long", fits + "a", 200, "OK", "text/plain",
         " : " + fits.substr(0, fits.size() - 3) + "..." + t200 + "text/plain"},
        {"a target that fills the field", target_start + std::string(1023 - target_start.size() - 2, 'a') + " ;", 404,
         "Not Found", "", " : " + target_start + std::string(kept_404, 'a') + "..." + t404},
        {"escapes are not split", target_start + std::string(600, '\x01'), 404, "Not Found", "",
         " : " + target_start + repeat("\\x01", kept_404 / 4) + "..." + t404},
        {"UTF-8 sequences are not split", target_start + repeat("\xC3\xA9", 600), 404, "Not Found", "",
         " : " + target_start + repeat("\xC3\xA9", kept_404 / 2) + "..." + t404},
        {"escaped U+0085 is not split", target_start + repeat("\xC2\x85", 200), 404, "Not Found", "",
         " : " + target_start + repeat("\\xC2\\x85", kept_404 / 8) + "..." + t404},
        {"long subject, short info: the info stays whole", peer, 501, "Not Implemented",
         "POST /" + std::string(2000, 'b'),
         " : " + peer + t501 + "POST /" + std::string(room_501 - peer.size() - 3 - 6, 'b') + "..."},
        {"escaped subject is cut at whole escapes", peer, 501, "Not Implemented", "FOO " + std::string(600, '\x1b'),
         " : " + peer + t501 + "FOO " + repeat("\\x1B", (room_501 - peer.size() - 3 - 4) / 4) + "..."},
        {"subject that just fits beside a short info", peer, 501, "Not Implemented",
         std::string(room_501 - peer.size(), 'b'), " : " + peer + t501 + std::string(room_501 - peer.size(), 'b')},
        {"both long: the info keeps half the room", target_start + std::string(1500, 'a'), 501, "Not Implemented",
         std::string(1500, 'b'),
         " : " + target_start + std::string(room_501 / 2 - 3 - target_start.size(), 'a') + "..." + t501 +
             std::string(room_501 - room_501 / 2 - 3, 'b') + "..."},
        {"long info and a subject above half the room", target_start + std::string(1500, 'a'), 501, "Not Implemented",
         std::string(600, 'b'),
         " : " + target_start + std::string(room_501 / 2 - 3 - target_start.size(), 'a') + "..." + t501 +
             std::string(room_501 - room_501 / 2 - 3, 'b') + "..."},
        {"long info and a subject below half the room", target_start + std::string(1500, 'a'), 501,
         "Not Implemented", std::string(300, 'b'),
         " : " + target_start + std::string(room_501 - 300 - 3 - target_start.size(), 'a') + "..." + t501 +
             std::string(300, 'b')},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string line = record(r.info, r.code, r.reason, r.subject);
        // Checked apart from the text because a row's own expected length could be wrong.
        EXPECT_LE(line.size(), line_size - 1);
        EXPECT_EQ(line, stamp + r.expected_after_stamp);
    }
}

TEST(FormatAccessRecord, SmallBuffersKeepTheCodeAndReasonAndAreNeverOverrun)
{
    const std::string info = peer + " /" + std::string(500, 'a');
    const std::string subject(500, 'b');
    // From this size up the code and reason must stand whole with a cut text on both sides. Below
    // it, only the start of the record is asked for.
    const std::size_t smallest = access_record_fixed_room + 16;
    for (std::size_t size : {smallest, smallest + 1, std::size_t{200}, std::size_t{512}}) {
        SCOPED_TRACE(size);
        std::string line = record(info, 416, "Requested Range Not Satisfiable", subject, size);
        // Both texts are longer than any of these sizes leave room for, and each of their
        // characters takes one byte, so rounding to whole units loses nothing.
        EXPECT_EQ(line.size(), size - 1) << "plain text fills the line";
        // rfind with position 0 tests for a prefix; the quote at its end is the first byte of the
        // peer.
        EXPECT_EQ(line.rfind(stamp + " : \"", 0), 0u);
        std::size_t at = line.find(tail(416, "Requested Range Not Satisfiable"));
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.substr(at - 3, 3), "...") << "the cut info ends in the marker";
        EXPECT_EQ(line.substr(line.size() - 3), "...") << "the cut subject ends in the marker";
    }
    for (std::size_t size : {std::size_t{1}, std::size_t{10}, std::size_t{40}}) {
        SCOPED_TRACE(size);
        std::string line = record(info, 404, "Not Found", subject, size);
        EXPECT_LE(line.size(), size - 1);
        // The roles are swapped here: the line must be a prefix of the record built with an empty
        // info. With size 40 at most 39 bytes fit, which ends inside the reason, at " 404 Not
        // Fou".
        EXPECT_EQ((stamp + " : " + tail(404, "Not Found")).rfind(line, 0), 0u)
            << "a buffer too small for the record's own parts holds their start";
    }
}
