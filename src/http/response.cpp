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

void set_status(connection* conn, int code)
{
    conn->status_index = 0;
    for (int row = 1; row < status_table_rows; row++) {
        if (status_table[row].code == code) {
            conn->status_index = row;
            return;
        }
    }
}

void add_header(connection* conn, const char* lines)
{
    append_bounded(conn->extra_headers, lines, sizeof conn->extra_headers);
}

namespace {
// Advances pos by what snprintf wrote, never past the buffer's last byte.
void advance(int* pos, int written, int size)
{
    if (written > 0)
        *pos = *pos + written < size - 1 ? *pos + written : size - 1;
}

// Writes the access record of the status set, stamped `log_stamp`; with no subject set, the content
// type stands as the subject.
void log_response(const connection* conn, const char* log_stamp)
{
    const status_row& row = status_table[conn->status_index];
    const char* subject = conn->log_subject != nullptr ? conn->log_subject : conn->content_type;
    // The record's builder escapes and cuts the request texts, so they can neither forge a line nor
    // push the code, reason and subject out of it.
    char record[1024]; /* a log line: 1023 bytes of text + NUL */
    format_access_record(record, sizeof record, log_stamp, conn->log_info, row.code, row.reason, subject);
    log_access("%s", record);
}

// Builds the head of the status set, dated `http_date` (none when empty), into buf (size bytes);
// returns its length. Lines that do not fit are left out whole.
int build_head(const connection* conn, const char* http_date, char* buf, int size)
{
    const status_row& row = status_table[conn->status_index];
    int pos = 0;
    advance(&pos, std::snprintf(buf, static_cast<std::size_t>(size), "HTTP/1.1 %d %s\r\n", row.code, row.reason),
            size);
    if (conn->content_type[0] != '\0')
        advance(&pos, std::snprintf(buf + pos, static_cast<std::size_t>(size - pos), "Content-Type: %s%s\r\n",
                                    conn->content_type, content_type_parameters(conn->content_type)),
                size);
    std::size_t extra = bounded_length(conn->extra_headers, sizeof conn->extra_headers);
    if (extra > 0 && extra < static_cast<std::size_t>(size - pos)) {
        std::memcpy(buf + pos, conn->extra_headers, extra);
        pos += static_cast<int>(extra);
        buf[pos] = '\0';
    }
    std::size_t location = conn->location_line != nullptr ? std::strlen(conn->location_line) : 0;
    if (location > 0 && location < static_cast<std::size_t>(size - pos)) {
        std::memcpy(buf + pos, conn->location_line, location);
        pos += static_cast<int>(location);
        buf[pos] = '\0';
    }
    if (server_settings.show_server_name)
        advance(&pos, std::snprintf(buf + pos, static_cast<std::size_t>(size - pos), "Server: %s\r\n", server_string),
                size);
    char ending[60]; /* "Date: " + date (29) + "\r\n" + "Connection: close\r\n\r\n" (21) + NUL */
    ending[0] = '\0';
    if (http_date[0] != '\0')
        std::snprintf(ending, sizeof ending, "Date: %s\r\n", http_date);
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

// Appends the error page of the status set to the head of `length` bytes in buf (size bytes); returns
// the new length.
int add_error_page(const connection* conn, char* buf, int length, int size)
{
    const status_row& row = status_table[conn->status_index];
    const char* shown = server_settings.show_server_name ? server_string : "";
    advance(&length, std::snprintf(buf + length, static_cast<std::size_t>(size - length),
                                   "<HTML><HEAD><TITLE>HTTP %d - %s</TITLE></HEAD><BODY><H1>HTTP %d - %s</H1>"
                                   "<H3>%s</H3></BODY></HTML>",
                                   row.code, row.reason, row.code, row.reason, shown),
            size);
    return length;
}

// Answers with the status set: its head, then the error page when with_page; the send's result.
int send_answer(connection* conn, int with_page)
{
    char buf[head_buffer_size];
    int length = begin_response(conn, buf, sizeof buf);
    if (with_page)
        length = add_error_page(conn, buf, length, sizeof buf);
    return sock_send(conn->sock, buf, length);
}
} // namespace

int begin_response(connection* conn, char* buf, int size)
{
    // The record's stamp and the Date line name the same second.
    second_texts now;
    texts_of_second(clock_now(), &now);
    log_response(conn, now.log_stamp);
    return build_head(conn, now.http_date, buf, size);
}

int answer_head(connection* conn)
{
    return send_answer(conn, 0);
}

void answer_error(connection* conn, int code, int head_only)
{
    set_status(conn, code);
    send_answer(conn, status_table[conn->status_index].has_page && !head_only);
}

int build_unserved_answer(char* buf, int size)
{
    // A blank record of its own (set to 503, no content type, no extra lines), so that the head and
    // the page come from the builders of every answer. Rare: only when the system has no thread left.
    connection conn{};
    connection_reset(&conn);
    set_status(&conn, 503);
    second_texts now;
    texts_of_second(clock_now(), &now);
    int length = build_head(&conn, now.http_date, buf, size);
    return add_error_page(&conn, buf, length, size);
}
