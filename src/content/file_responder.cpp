#include "content/file_responder.h"

#include "content/conditions.h"
#include "content/directory_listing.h"
#include "content/url_text.h"
#include "http/content_type.h"
#include "http/response.h"
#include "http/time_text.h"
#include "platform/bounded.h"
#include "platform/fs.h"
#include "shell/settings.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr int send_buffer_size = 16384;

// Sends all n bytes; 0, or -1 as soon as a send fails.
int send_whole(socket_handle s, const char* data, std::int64_t n)
{
    while (n > 0) {
        int chunk = n > send_buffer_size ? send_buffer_size : static_cast<int>(n);
        int sent = sock_send(s, data, chunk);
        if (sent <= 0)
            return -1;
        data += sent;
        n -= sent;
    }
    return 0;
}

// The answers below keep their buffers out of line, so that they do not deepen the stack of every
// file request.
[[gnu::noinline]] void redirect_to_slashed(connection* conn, int head_only, const char* path)
{
    char target[2048];
    copy_bounded(target, path + 2, sizeof target);
    append_bounded(target, "/", sizeof target);
    char location[2048];
    encode_link(target, location, sizeof location);
    if (location[0] != '/') {
        char rooted[2048];
        rooted[0] = '/';
        copy_bounded(rooted + 1, location, sizeof rooted - 1);
        copy_bounded(location, rooted, sizeof location);
    }
    set_status(conn, 301);
    std::snprintf(conn->extra_headers, sizeof conn->extra_headers, "Location: %s\r\n", location);
    char head[16384];
    send_response_head(conn, head_only, head, sizeof head);
}

// Answers with an error page: 403 for what is no file, 503 when the file could not be opened for lack
// of descriptors or memory.
[[gnu::noinline]] void refuse(connection* conn, int head_only, int code)
{
    set_status(conn, code);
    char head[16384];
    send_response_head(conn, head_only, head, sizeof head);
}

// Reads at most n bytes at offset into buf: the count, 0 at the end of the file or on a failed read.
std::int64_t read_at(disk_file file, std::int64_t offset, char* buf, std::int64_t n)
{
    std::int64_t got = file_read_at(file, offset, buf, n);
    return got < 0 ? 0 : got;
}

// Streams the body after the head already in buf: the first bytes go out with the head, the rest by
// the system's file-to-socket call where there is one, else in chunks of the whole buffer.
void send_body(connection* conn, disk_file file, char* buf, int head_length, const file_answer& answer)
{
    std::int64_t owed = answer.body_length;
    std::int64_t at = answer.first;
    std::int64_t room = send_buffer_size - head_length;
    if (owed > 0 && room > owed)
        room = owed;
    std::int64_t got = read_at(file, at, buf + head_length, room);
    if (send_whole(conn->sock, buf, head_length + got) != 0)
        return;
    at += got;
    if (owed > 0) {
        owed -= got;
        if (got < room || owed <= 0)
            return;
        if (sock_send_file(conn->sock, file, at, owed) != -2)
            return;
        while (owed > 0) {
            std::int64_t n = read_at(file, at, buf, owed > send_buffer_size ? send_buffer_size : owed);
            if (n == 0 || send_whole(conn->sock, buf, n) != 0)
                return;
            at += n;
            owed -= n;
        }
        return;
    }
    // No length was announced: the body runs to the end of the file, however long it is by now.
    for (;;) {
        std::int64_t n = read_at(file, at, buf, send_buffer_size);
        if (n == 0 || send_whole(conn->sock, buf, n) != 0)
            return;
        at += n;
    }
}

// Kept out of line: the directory listing, which serve_file also calls, needs none of its buffers.
[[gnu::noinline]] void answer_file(connection* conn, int head_only, char* path, int path_size, disk_file file,
                                   const stat_record& st, const request_conditions* conditions)
{
    path[path_size - 2] = '\0';
    set_content_type(conn, path);
    set_status(conn, 200);

    char header_lines[256]; /* Last-Modified (46) + Content-Range with three 19-digit numbers (82)
                               + Content-Length with one (37) + NUL */
    header_lines[0] = '\0';
    char date[30]; /* "Thu, 01 Jan 1970 00:00:00 GMT" + NUL */
    const char* date_text = nullptr;
    calendar_time modified{};
    if (clock_to_utc(st.modification_time, &modified) == 0 &&
        format_http_date(date, sizeof date, modified) == static_cast<int>(sizeof date) - 1) {
        std::snprintf(header_lines, sizeof header_lines, "Last-Modified: %s\r\n", date);
        date_text = date;
    }

    // The size of the file that is open, as a seek to its end would give it.
    std::int64_t file_size = st.size < 0 ? 0 : st.size;

    file_answer answer;
    decide_answer(conditions, date_text, file_size, &answer);
    set_status(conn, answer.status);
    char send_buffer[send_buffer_size];
    if (answer.status == 416) {
        // The size of the file, so that a client can ask again for what it holds.
        std::snprintf(header_lines, sizeof header_lines, "Content-Range: bytes */%lld\r\n",
                      static_cast<long long>(file_size));
        add_header(conn, header_lines);
        send_response_head(conn, head_only, send_buffer, sizeof send_buffer);
        return;
    }
    std::size_t used = bounded_length(header_lines, sizeof header_lines);
    if (answer.content_range)
        std::snprintf(header_lines + used, sizeof header_lines - used, "Content-Range: bytes %lld-%lld/%lld\r\n",
                      static_cast<long long>(answer.first), static_cast<long long>(answer.last),
                      static_cast<long long>(file_size));
    used = bounded_length(header_lines, sizeof header_lines);
    if (answer.body_length > 0)
        std::snprintf(header_lines + used, sizeof header_lines - used, "Content-Length: %lld\r\n",
                      static_cast<long long>(answer.body_length));
    add_header(conn, header_lines);
    int head_length = send_response_head(conn, head_only, send_buffer, sizeof send_buffer);
    if (head_only || answer.status == 304) {
        sock_send(conn->sock, send_buffer, head_length);
        return;
    }
    send_body(conn, file, send_buffer, head_length, answer);
}
} // namespace

void serve_file(connection* conn, int head_only, char* path, int path_size, const request_conditions* conditions)
{
    stat_record st{};
    disk_file file = no_disk_file;
    open_result opened = open_missing;
    std::size_t length = bounded_length(path, static_cast<std::size_t>(path_size));
    // A path that ends in "/" names a directory or nothing: it goes straight to the default document.
    int slashed = length > 0 && path[length - 1] == '/';
    if (!slashed)
        opened = u8_open_object(path, &file, &st);
    if (opened == open_directory && st.creation_time != -1) {
        redirect_to_slashed(conn, head_only, path);
        return;
    }
    if (opened == open_missing) {
        char path_copy[2048];
        copy_bounded(path_copy, path, sizeof path_copy);
        append_bounded(path_copy, server_settings.default_doc, sizeof path_copy);
        opened = u8_open_regular(path_copy, &file, &st);
        if (opened != open_missing) {
            append_bounded(conn->log_info, "[", sizeof conn->log_info);
            append_bounded(conn->log_info, server_settings.default_doc, sizeof conn->log_info);
            append_bounded(conn->log_info, "]", sizeof conn->log_info);
            append_bounded(path, server_settings.default_doc, static_cast<std::size_t>(path_size));
        }
    }
    // A creation time the platform cannot represent marks an object that is not served, a directory
    // as well as a file.
    if (opened == open_directory || (opened == open_ok && st.creation_time == -1)) {
        file_close(file);
        opened = open_not_file;
    }
    append_bounded(conn->log_info, " ;", sizeof conn->log_info);
    if (opened == open_not_file || opened == open_shortage) {
        refuse(conn, head_only, opened == open_shortage ? 503 : 403);
        return;
    }
    if (opened != open_ok) {
        serve_directory(conn, head_only, path, path_size);
        return;
    }
    answer_file(conn, head_only, path, path_size, file, st, conditions);
    file_close(file);
}
