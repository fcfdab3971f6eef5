#include "content/conditions.h"

#include "http/header_line.h"
#include "platform/bounded.h"

#include <cstring>

namespace {
constexpr std::size_t date_text_length = http_date_size - 1;
constexpr std::int64_t int64_max = 0x7FFFFFFFFFFFFFFFLL;

// Reads a decimal number at *p (after blanks) into *value and moves *p past all its digits: 0, -1
// when there is none, or -2 when it does not fit in 63 bits (*value is then the largest 63-bit
// number, which lies past the end of any file).
int read_number(const char** p, std::int64_t* value)
{
    const char* s = *p;
    while (*s == ' ' || *s == '\t')
        s++;
    if (*s < '0' || *s > '9')
        return -1;
    std::int64_t v = 0;
    int result = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        int digit = *s - '0';
        if (result == 0 && v > (int64_max - digit) / 10)
            result = -2;
        if (result == 0)
            v = v * 10 + digit;
    }
    *value = result == 0 ? v : int64_max;
    *p = s;
    return result;
}

// Parses the first range after "bytes="; a list's later ranges are not looked at.
void parse_range(request_conditions* c, const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    c->form = range_invalid;
    // A number too large for 64 bits stands for a position past the end of any file: as a first
    // position it cannot be satisfied, as a last position or a suffix it reaches the file's end.
    if (*p == '-') {
        p++;
        if (read_number(&p, &c->suffix) != -1)
            c->form = range_suffix;
        return;
    }
    if (read_number(&p, &c->first) == -1 || *p != '-')
        return;
    p++;
    int rc = read_number(&p, &c->last);
    if (rc == -2)
        c->form = range_from_first;
    else if (rc == 0)
        c->form = c->last >= c->first ? range_first_last : range_invalid;
    else if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t')
        c->form = range_from_first;
}

int date_matches(const char* value, const char* date_text)
{
    return date_text != nullptr && std::strncmp(value, date_text, date_text_length) == 0;
}

void whole_file(std::int64_t file_size, int status, file_answer* out)
{
    out->status = status;
    out->first = 0;
    out->last = file_size - 1;
    out->body_length = file_size;
}
} // namespace

void conditions_init(request_conditions* c)
{
    c->ims_value[0] = '\0';
    c->if_range_value[0] = '\0';
    c->range_count = 0;
    c->form = range_none;
    c->first = 0;
    c->last = 0;
    c->suffix = 0;
}

void conditions_read_line(request_conditions* c, const char* line)
{
    const char* value = nullptr;
    if ((value = header_value(line, "If-Modified-Since")) != nullptr) {
        copy_bounded(c->ims_value, value, sizeof c->ims_value);
    } else if ((value = header_value(line, "Range")) != nullptr) {
        const char* bytes = std::strstr(value, "bytes=");
        if (bytes == nullptr)
            return;
        parse_range(c, bytes + 6);
        c->range_count += 1;
    } else if ((value = header_value(line, "If-Range")) != nullptr) {
        copy_bounded(c->if_range_value, value, sizeof c->if_range_value);
        c->range_count += 2;
    }
}

void decide_answer(const request_conditions* c, const char* date_text, std::int64_t file_size, file_answer* out)
{
    int count = c->range_count == 2 ? 0 : c->range_count;
    whole_file(file_size, 200, out);
    out->content_range = file_size > 0;
    if (c->ims_value[0] != '\0' && date_matches(c->ims_value, date_text)) {
        // A matching validator wins over any range.
        out->status = 304;
        return;
    }
    if (count == 0 || file_size == 0 || c->form == range_invalid || c->form == range_none)
        return;
    if (count >= 3 && !date_matches(c->if_range_value, date_text))
        return;

    std::int64_t first = 0, last = 0;
    int satisfiable = file_size > 0;
    if (satisfiable && c->form == range_suffix) {
        satisfiable = c->suffix > 0;
        first = c->suffix >= file_size ? 0 : file_size - c->suffix;
        last = file_size - 1;
    } else if (satisfiable) {
        first = c->first;
        satisfiable = first < file_size;
        last = c->form == range_first_last && c->last < file_size ? c->last : file_size - 1;
    }
    if (!satisfiable) {
        if (count == 1) {
            out->status = 416;
            out->content_range = 0;
            out->body_length = 0;
        }
        return;
    }
    out->status = 206;
    out->first = first;
    out->last = last;
    out->body_length = last - first + 1;
}
