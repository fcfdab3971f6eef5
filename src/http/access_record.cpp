#include "http/access_record.h"

#include "platform/bounded.h"

#include <cstring>

namespace {
constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr char cut_marker[] = "...";
constexpr std::size_t cut_marker_length = sizeof cut_marker - 1;

// Length of the well-formed UTF-8 sequence of two to four bytes that starts at s, or 0 when s starts
// none (a stray continuation byte, C0, C1 or F5-FF, an overlong form, a surrogate, a code point above
// U+10FFFF, or a sequence cut short). Reads no byte past the first that does not continue it.
std::size_t utf8_sequence_length(const unsigned char* s)
{
    unsigned char c = s[0];
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            second_low = 0xA0; // below: overlong
        if (c == 0xED)
            second_high = 0x9F; // above: the surrogates U+D800-U+DFFF
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            second_low = 0x90; // below: overlong
        if (c == 0xF4)
            second_high = 0x8F; // above: beyond U+10FFFF
    } else {
        return 0;
    }
    if (s[1] < second_low || s[1] > second_high)
        return 0;
    for (std::size_t i = 2; i < length; i++) {
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    }
    return length;
}

// One character of request text: its bytes in the source, and whether each is shown as \xHH.
struct piece {
    std::size_t length;
    bool escaped;
};

piece next_piece(const unsigned char* s)
{
    unsigned char c = s[0];
    if (c < 0x20 || c == 0x7F || c == '\\')
        return {1, true};
    if (c < 0x80)
        return {1, false};
    std::size_t length = utf8_sequence_length(s);
    if (length == 0)
        return {1, true};
    // Characters that viewers take for line ends or terminal controls.
    bool c1_control = c == 0xC2 && s[1] <= 0x9F;                                         // U+0080-U+009F
    bool separator = c == 0xE2 && s[1] == 0x80 && (s[2] == 0xA8 || s[2] == 0xA9); // U+2028, U+2029
    return {length, c1_control || separator};
}

// Writes src escaped into dst, at most room bytes and a terminator; when the whole does not fit, the
// whole characters that fit in room less the marker, then "...". Returns the bytes written.
std::size_t write_cut(const char* src, char* dst, std::size_t room)
{
    std::size_t whole = escape_log_text(src, dst, room + 1);
    if (whole <= room)
        return whole;
    std::size_t kept = 0;
    std::size_t dots = room < cut_marker_length ? room : cut_marker_length;
    if (room >= cut_marker_length) {
        escape_log_text(src, dst, room - cut_marker_length + 1);
        kept = bounded_length(dst, room + 1);
    }
    std::memcpy(dst + kept, cut_marker, dots);
    dst[kept + dots] = '\0';
    return kept + dots;
}
} // namespace

std::size_t escape_log_text(const char* src, char* dst, std::size_t size)
{
    std::size_t total = 0;
    std::size_t n = 0;
    bool stopped = size == 0;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    while (*s != '\0') {
        unsigned char c = *s;
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            // A plain character, as nearly every one of a request's texts is: shown as it stands.
            if (!stopped && n < size - 1)
                dst[n++] = static_cast<char>(c);
            else
                stopped = true;
            total++;
            s++;
            continue;
        }
        piece p = next_piece(s);
        std::size_t shown = p.escaped ? 4 * p.length : p.length;
        // Once a character is left out, so is everything after it.
        if (!stopped && shown <= size - 1 - n) {
            for (std::size_t i = 0; i < p.length; i++) {
                if (p.escaped) {
                    dst[n++] = '\\';
                    dst[n++] = 'x';
                    dst[n++] = hex_digits[s[i] >> 4];
                    dst[n++] = hex_digits[s[i] & 15];
                } else {
                    dst[n++] = static_cast<char>(s[i]);
                }
            }
        } else {
            stopped = true;
        }
        total += shown;
        s += p.length;
    }
    if (size > 0)
        dst[n] = '\0';
    return total;
}

std::size_t format_access_record(char* line, std::size_t size, const char* stamp, const char* info, int code,
                                 const char* reason, const char* subject)
{
    if (size == 0)
        return 0;
    char tail[64]; /* " " + an int (11) + " " + a reason (40) + " : " + NUL = 57 */
    tail[0] = '\0';
    append_bounded(tail, " ", sizeof tail);
    append_decimal(tail, code, sizeof tail);
    append_bounded(tail, " ", sizeof tail);
    append_bounded(tail, reason, sizeof tail);
    append_bounded(tail, " : ", sizeof tail);
    line[0] = '\0';
    append_bounded(line, stamp, size);
    append_bounded(line, " : ", size);
    std::size_t pos = bounded_length(line, size);
    std::size_t limit = size - 1;
    std::size_t fixed = pos + bounded_length(tail, sizeof tail);
    if (fixed >= limit) {
        // A buffer too small for the record's own parts: they alone, cut at its end.
        append_bounded(line, tail, size);
        return bounded_length(line, size);
    }
    std::size_t room = limit - fixed;

    std::size_t info_length = escape_log_text(info, nullptr, 0);
    std::size_t subject_length = escape_log_text(subject, nullptr, 0);
    std::size_t info_room = info_length;
    if (info_length + subject_length > room) {
        // The info gives way first, down to half the room; a longer subject then gives way too.
        std::size_t left = room - (subject_length < room ? subject_length : room);
        std::size_t share = left > room / 2 ? left : room / 2;
        info_room = info_length < share ? info_length : share;
    }
    std::size_t info_used = write_cut(info, line + pos, info_room);
    pos += info_used;
    append_bounded(line, tail, size);
    pos = bounded_length(line, size);
    pos += write_cut(subject, line + pos, room - info_used);
    return pos;
}
