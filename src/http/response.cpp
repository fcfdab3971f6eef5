#include "http/response.h"

#include "http/access_record.h"
#include "http/content_type.h"
#include "http/time_text.h"
#include "platform/bounded.h"
#include "platform/clock.h"
#include "base/log.h"
#include "base/settings.h"

#include <cstdio>
#include <cstring>

const status_row status_table[status_table_rows] = {
    {1, 501, "Not Implemented"},
    {0, 200, "OK"},
    {0, 201, "Created"},
    {0, 206, "Partial Content"},
    {1, 301, "Moved Permanently"},
    {0, 304, "Not Modified"},
    {0, 307, "Tempory Redirect"},
    {1, 400, "Bad Request"},
    {1, 403, "Forbidden"},
    {1, 404, "Not Found"},
    {1, 408, "Request Timeout"},
    {1, 414, "URI Too Long"},
    {1, 416, "Requested Range Not Satisfiable"},
    {1, 503, "Service Unavailable"},
};

const status_row& status_row_of(int code)
{
    for (int row = 1; row < status_table_rows; row++) {
        if (status_table[row].code == code)
            return status_table[row];
    }
    return status_table[0];
}

namespace {
// Advances pos by `written`, the length a write meant to make as snprintf counts it, never past the
// buffer's last byte.
void advance(int* pos, int written, int size)
{
    if (written > 0)
        *pos = *pos + written < size - 1 ? *pos + written : size - 1;
}

// Appends text to the head in buf (size bytes), whose text ends at *pos, and advances pos; cut at the
// buffer's last byte, as snprintf cuts.
void put(char* buf, int* pos, int size, const char* text)
{
    advance(pos, static_cast<int>(append_bounded(buf + *pos, text, static_cast<std::size_t>(size - *pos))), size);
}

// Appends the decimal text of value as put appends a text.
void put_number(char* buf, int* pos, int size, int value)
{
    advance(pos, static_cast<int>(append_decimal(buf + *pos, value, static_cast<std::size_t>(size - *pos))), size);
}

// Writes the access record of the answer, stamped `log_stamp`; with no subject set, the content
// type stands as the subject.
void log_response(const answer* a, const char* log_stamp)
{
    const status_row& row = status_row_of(a->status);
    const char* subject = a->log_subject != nullptr ? a->log_subject : a->content_type;
    // The record's builder escapes and cuts the request texts, so they can neither forge a line nor
    // push the code, reason and subject out of it.
    char record[1024]; /* a log line: 1023 bytes of text + NUL */
    format_access_record(record, sizeof record, log_stamp, a->log_detail, row.code, row.reason, subject);
    log_access("%s", record);
}

// Builds the head of the answer, dated `http_date` (none when empty), into buf (size bytes);
// returns its length. Lines that do not fit are left out whole.
int build_head(const answer* a, const char* http_date, char* buf, int size)
{
    const status_row& row = status_row_of(a->status);
    // Built by pieces rather than formatted: every answer has a head, and printf's parsing of a format
    // would cost more than the text.
    int pos = 0;
    buf[0] = '\0';
    put(buf, &pos, size, "HTTP/1.1 ");
    put_number(buf, &pos, size, row.code);
    put(buf, &pos, size, " ");
    put(buf, &pos, size, row.reason);
    put(buf, &pos, size, "\r\n");
    if (a->content_type[0] != '\0') {
        put(buf, &pos, size, "Content-Type: ");
        put(buf, &pos, size, a->content_type);
        put(buf, &pos, size, content_type_parameters(a->content_type));
        put(buf, &pos, size, "\r\n");
    }
    std::size_t extra = bounded_length(a->extra_headers, sizeof a->extra_headers);
    if (extra > 0 && extra < static_cast<std::size_t>(size - pos)) {
        std::memcpy(buf + pos, a->extra_headers, extra);
        pos += static_cast<int>(extra);
        buf[pos] = '\0';
    }
    std::size_t location = a->location_line != nullptr ? std::strlen(a->location_line) : 0;
    if (location > 0 && location < static_cast<std::size_t>(size - pos)) {
        std::memcpy(buf + pos, a->location_line, location);
        pos += static_cast<int>(location);
        buf[pos] = '\0';
    }
    if (server_settings.show_server_name) {
        put(buf, &pos, size, "Server: ");
        put(buf, &pos, size, server_string);
        put(buf, &pos, size, "\r\n");
    }
    char ending[60]; /* "Date: " + date (29) + "\r\n" + "Connection: close\r\n\r\n" (21) + NUL */
    ending[0] = '\0';
    if (http_date[0] != '\0') {
        append_bounded(ending, "Date: ", sizeof ending);
        append_bounded(ending, http_date, sizeof ending);
        append_bounded(ending, "\r\n", sizeof ending);
    }
    // Every connection ends after its one response, and HTTP/1.1 asks a server to say so.
    append_bounded(ending, "Connection: close\r\n\r\n", sizeof ending);
    std::size_t ending_length = bounded_length(ending, sizeof ending);
    if (ending_length < static_cast<std::size_t>(size - pos)) {
        std::memcpy(buf + pos, ending, ending_length + 1);
        pos += static_cast<int>(ending_length);
    }
    buf[size - 1] = '\0';
    return pos;
}

// Appends the error page of the answer's status to the head of `length` bytes in buf (size bytes); returns
// the new length.
int add_error_page(const answer* a, char* buf, int length, int size)
{
    const status_row& row = status_row_of(a->status);
    const char* shown = server_settings.show_server_name ? server_string : "";
    advance(&length, std::snprintf(buf + length, static_cast<std::size_t>(size - length),
                                   "<HTML><HEAD><TITLE>HTTP %d - %s</TITLE></HEAD><BODY><H1>HTTP %d - %s</H1>"
                                   "<H3>%s</H3></BODY></HTML>",
                                   row.code, row.reason, row.code, row.reason, shown),
            size);
    return length;
}

// Sends the answer: its head, then the error page when with_page.
void send_answer(const answer* a, int with_page)
{
    char buf[head_buffer_size];
    int length = begin_response(a, buf, sizeof buf);
    if (with_page)
        length = add_error_page(a, buf, length, sizeof buf);
    answer_send(a, buf, length);
}
} // namespace

int begin_response(const answer* a, char* buf, int size)
{
    // The record's stamp and the Date line name the same second.
    second_texts now;
    texts_of_second(clock_now(), &now);
    log_response(a, now.log_stamp);
    return build_head(a, now.http_date, buf, size);
}

void answer_head(const answer* a)
{
    send_answer(a, 0);
}

void answer_error(answer* a, int code, int head_only)
{
    answer_set_status(a, code);
    send_answer(a, status_row_of(code).has_page && !head_only);
}

int build_unserved_answer(char* buf, int size)
{
    // A blank answer of its own (503, no content type, no extra lines), never sent through an
    // output, so that the head and the page come from the builders of every answer. Rare: only when
    // the system has no thread left.
    answer blank;
    answer_start(&blank, answer_output{});
    answer_set_status(&blank, 503);
    second_texts now;
    texts_of_second(clock_now(), &now);
    int length = build_head(&blank, now.http_date, buf, size);
    return add_error_page(&blank, buf, length, size);
}
