// Fuzz target of the access record: escape_log_text and format_access_record on request texts.
//
// Layout of the input: bytes 0 and 1 choose the buffer sizes, byte 2 the status row; the rest is the
// info up to its first NUL, then the subject up to the next NUL.
//
// Both are compared with a model built here on a textbook UTF-8 decoder: every character of the text
// that is valid UTF-8 stays as it is unless it is a control character (below U+0020, U+007F, U+0080 to
// U+009F), the backslash, U+2028 or U+2029, whose bytes each become \xHH; every byte outside a valid
// sequence becomes \xHH. escape_log_text writes the whole characters that fit and returns the whole
// length. The record is "stamp : info code reason : subject" within its size: both texts whole when
// they fit; otherwise the info takes what the subject leaves, but at least half the room, and the
// subject the rest, each cut at a whole character and ended with "...". Besides, the escaped text is
// checked on its own to be valid UTF-8 without a control character, a separator, or a backslash that
// does not start \xHH.
#include "http/access_record.h"
#include "http/response.h"
#include "base/variant.h"

#include "fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The status table comes with the response head, which logs through the console program's log.
const int gui_build = 0;

namespace {
const char stamp[] = "Thu Jan 01 12:00:00 1970";

struct model_piece {
    std::size_t source_length;
    std::string shown;
};

std::string hex_escape(unsigned char c)
{
    char text[5]; /* "\xHH" + NUL */
    std::snprintf(text, sizeof text, "\\x%02X", c);
    return text;
}

// Decodes the character at t[i]: its length and code point, or length 0 for a byte outside valid UTF-8.
std::size_t decode(const std::string& t, std::size_t i, std::uint32_t* code_point)
{
    auto c = static_cast<unsigned char>(t[i]);
    std::size_t length;
    std::uint32_t cp;
    if (c < 0x80) {
        *code_point = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        length = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + length > t.size())
        return 0;
    for (std::size_t k = 1; k < length; k++) {
        auto next = static_cast<unsigned char>(t[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    *code_point = cp;
    return length;
}

bool shown_escaped(std::uint32_t cp)
{
    return cp < 0x20 || cp == 0x7F || cp == '\\' || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

std::vector<model_piece> model_pieces(const std::string& t)
{
    std::vector<model_piece> pieces;
    for (std::size_t i = 0; i < t.size();) {
        std::uint32_t cp = 0;
        std::size_t length = decode(t, i, &cp);
        model_piece p;
        if (length == 0) {
            p = {1, hex_escape(static_cast<unsigned char>(t[i]))};
        } else if (shown_escaped(cp)) {
            p.source_length = length;
            for (std::size_t k = 0; k < length; k++)
                p.shown += hex_escape(static_cast<unsigned char>(t[i + k]));
        } else {
            p = {length, t.substr(i, length)};
        }
        i += p.source_length;
        pieces.push_back(p);
    }
    return pieces;
}

std::size_t whole_length(const std::vector<model_piece>& pieces)
{
    std::size_t n = 0;
    for (const model_piece& p : pieces)
        n += p.shown.size();
    return n;
}

// The whole pieces that fit in room bytes.
std::string fitting(const std::vector<model_piece>& pieces, std::size_t room)
{
    std::string out;
    for (const model_piece& p : pieces) {
        if (out.size() + p.shown.size() > room)
            break;
        out += p.shown;
    }
    return out;
}

// The text in room bytes, cut and marked with "..." when it does not fit whole.
std::string model_cut(const std::vector<model_piece>& pieces, std::size_t room)
{
    if (whole_length(pieces) <= room)
        return fitting(pieces, room);
    if (room < 3)
        return std::string(room, '.');
    return fitting(pieces, room - 3) + "...";
}

bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Checks the escaped text on its own: valid UTF-8, nothing that breaks or hides a line, and every
// backslash the start of \xHH with upper-case hex.
void check_shown_alone(const std::string& out)
{
    for (std::size_t i = 0; i < out.size();) {
        std::uint32_t cp = 0;
        std::size_t length = decode(out, i, &cp);
        FUZZ_CHECK(length > 0, "the escaped text is valid UTF-8");
        if (cp == '\\') {
            FUZZ_CHECK(i + 3 < out.size() && out[i + 1] == 'x' && upper_hex(out[i + 2]) && upper_hex(out[i + 3]),
                       "every backslash starts \\xHH with upper-case hex");
        } else {
            FUZZ_CHECK(!shown_escaped(cp), "no control character or separator is left in the escaped text");
        }
        i += length;
    }
}

// A heap block of exactly the text's length and its terminator, so that a read past it is caught.
std::vector<char> exact_copy(const std::string& text)
{
    return std::vector<char>(text.c_str(), text.c_str() + text.size() + 1);
}

void check_escape(const std::string& text, std::size_t size)
{
    std::vector<char> src = exact_copy(text);
    std::vector<char> dst(size, 'Z');
    std::size_t result = escape_log_text(src.data(), dst.data(), size);
    FUZZ_CHECK(std::memchr(dst.data(), '\0', size) != nullptr, "the escaped text is terminated within size");
    std::string out(dst.data());
    std::vector<model_piece> pieces = model_pieces(text);
    FUZZ_CHECK(result == whole_length(pieces), "the result is the length of the whole escaped text");
    FUZZ_CHECK(out == fitting(pieces, size - 1),
               "the escaped text is the model's, cut after the whole characters that fit");
    FUZZ_CHECK(escape_log_text(src.data(), nullptr, 0) == result, "size 0 measures the same length");
    check_shown_alone(out);
}

void check_record(const std::string& info, const std::string& subject, const status_row& row, std::size_t size)
{
    std::vector<char> info_copy = exact_copy(info);
    std::vector<char> subject_copy = exact_copy(subject);
    std::vector<char> line(size, 'Z');
    std::size_t length = format_access_record(line.data(), size, stamp, info_copy.data(), row.code, row.reason,
                                              subject_copy.data());
    FUZZ_CHECK(std::memchr(line.data(), '\0', size) != nullptr, "the record is terminated within size");
    std::string out(line.data());
    FUZZ_CHECK(length == out.size(), "the result is the record's length");
    FUZZ_CHECK(out.size() <= size - 1, "the record fits its buffer");

    std::string tail = " " + std::to_string(row.code) + " " + row.reason + " : ";
    std::string head = std::string(stamp) + " : ";
    std::size_t room = size - 1 - head.size() - tail.size();
    std::vector<model_piece> info_pieces = model_pieces(info);
    std::vector<model_piece> subject_pieces = model_pieces(subject);
    std::size_t info_length = whole_length(info_pieces);
    std::size_t subject_length = whole_length(subject_pieces);
    std::size_t info_room = info_length;
    if (info_length + subject_length > room) {
        std::size_t left = subject_length < room ? room - subject_length : 0;
        info_room = std::min(info_length, std::max(left, room / 2));
    }
    std::string shown_info = model_cut(info_pieces, info_room);
    std::string shown_subject = model_cut(subject_pieces, room - shown_info.size());
    FUZZ_CHECK(out == head + shown_info + tail + shown_subject, "the record is the model's");
    FUZZ_CHECK(out.size() >= tail.size() && out.find(tail, head.size()) != std::string::npos,
               "the code and reason are always in the record");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    unsigned selector = data[0] | (data[1] << 8);
    const status_row& row = status_table[data[2] % status_table_rows];
    std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
    std::size_t nul = rest.find('\0');
    std::string info = rest.substr(0, nul);
    std::string subject = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
    subject.resize(std::strlen(subject.c_str()));

    // Small sizes test the cut; the log's lines are 1024 bytes.
    check_escape(info, 1 + selector % 64);
    check_escape(subject, 1 + selector % 4096);
    std::size_t record_size = (selector & 0x8000) != 0 ? 1024 : access_record_fixed_room + 16 + selector % 2048;
    check_record(info, subject, row, record_size);
    return 0;
}
