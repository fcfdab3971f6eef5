#include "content/file_responder.h"

#include "content/conditions.h"
#include "content/directory_listing.h"
#include "content/page_text.h"
#include "http/content_type.h"
#include "http/response.h"
#include "http/time_text.h"
#include "platform/bounded.h"
#include "platform/fs.h"
#include "shell/log.h"
#include "shell/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// Answers 301 with the Location of `path` ("./" + decoded target) with a slash added.
void redirect_to_slashed(connection* conn, int head_only, const char* path)
{
    char target[u8_path_size]; /* the path's target (at most u8_path_size - 3 bytes) and "/" + NUL */
    copy_bounded(target, path + 2, sizeof target);
    append_bounded(target, "/", sizeof target);
    char location[1 + 3 * u8_path_size]; /* "/" and every byte of the target as %XX, + NUL */
    location[0] = '/';
    encode_link(target, location + 1, sizeof location - 1);
    // A target that does not start with "/" gets one, so that the Location names a path of the root.
    const char* rooted = location[1] == '/' ? location + 1 : location;
    char line[sizeof location + 12]; /* "Location: " (10) + the location + CR LF */
    std::snprintf(line, sizeof line, "Location: %s\r\n", rooted);
    conn->location_line = line;
    answer_error(conn, 301, head_only);
    conn->location_line = nullptr;
}

// Reads at most n bytes at offset into buf: the count, 0 at the end of the file or on a failed read.
std::int64_t read_at(disk_file file, std::int64_t offset, char* buf, std::int64_t n)
{
    std::int64_t got = file_read_at(file, offset, buf, n);
    return got < 0 ? 0 : got;
}

// Sends the file from `at` through buf (head_buffer_size bytes), a whole buffer at a time, until owed
// bytes have gone, the file ends or a send fails.
void send_through_buffer(connection* conn, disk_file file, char* buf, std::int64_t at, std::int64_t owed)
{
    while (owed > 0) {
        std::int64_t n = read_at(file, at, buf, owed > head_buffer_size ? head_buffer_size : owed);
        if (n == 0 || sock_send(conn->sock, buf, static_cast<int>(n)) < 0)
            return;
        at += n;
        owed -= n;
    }
}

// Sends owed bytes of the file from `at` by the system's file-to-socket call, or through buf
// (head_buffer_size bytes) where there is none.
void send_rest(connection* conn, disk_file file, char* buf, std::int64_t at, std::int64_t owed)
{
    if (sock_send_file(conn->sock, file, at, owed) == sock_send_file_unavailable)
        send_through_buffer(conn, file, buf, at, owed);
}

// Sends the head of head_length bytes in buf (head_buffer_size bytes) with the first body bytes of
// `answer` after it; returns how many body bytes went, or -1 when the send failed.
std::int64_t send_head_and_first_bytes(connection* conn, disk_file file, char* buf, int head_length,
                                       const file_answer& answer)
{
    std::int64_t room = head_buffer_size - head_length;
    if (answer.body_length > 0 && room > answer.body_length)
        room = answer.body_length;
    std::int64_t got = read_at(file, answer.first, buf + head_length, room);
    if (sock_send(conn->sock, buf, head_length + static_cast<int>(got)) < 0)
        return -1;
    return got;
}

// Sends the head of the status set and the body of `answer`: the first bytes go out with the head, the
// rest by the system's file-to-socket call where there is one, else through the head's buffer. Kept out
// of line, so that the error answers and the listing beside it do not stack on its buffer.
[[gnu::noinline]] void send_file_response(connection* conn, disk_file file, const file_answer& answer)
{
    char buf[head_buffer_size];
    int head_length = begin_response(conn, buf, sizeof buf);
    std::int64_t got = send_head_and_first_bytes(conn, file, buf, head_length, answer);
    if (got < 0)
        return;
    std::int64_t at = answer.first + got;
    if (answer.body_length <= 0) {
        // No length was announced: the body runs to the end of the file, however long it is by now.
        send_through_buffer(conn, file, buf, at, INT64_MAX);
        return;
    }
    std::int64_t owed = answer.body_length - got;
    // A first read short of the buffer's room means the file ended there.
    if (owed > 0 && got == head_buffer_size - head_length)
        send_rest(conn, file, buf, at, owed);
}

// Writes the file's modification time into date (http_date_size bytes) as an HTTP date; returns date,
// or none when the time has no such text.
const char* modification_date(const stat_record& st, char* date, std::size_t size)
{
    calendar_time modified{};
    if (clock_to_utc(st.modification_time, &modified) == 0 &&
        format_http_date(date, size, modified) == static_cast<int>(size) - 1)
        return date;
    return nullptr;
}

// Adds the header lines of a 200, 206 or 304 answer: Last-Modified (when date_text), Content-Range
// (when the answer has one) and Content-Length (when a length is announced).
void add_file_lines(connection* conn, const file_answer& answer, const char* date_text, std::int64_t file_size)
{
    char lines[256]; /* Last-Modified (46) + Content-Range with three 19-digit numbers (82)
                        + Content-Length with one (37) + NUL */
    lines[0] = '\0';
    if (date_text != nullptr)
        std::snprintf(lines, sizeof lines, "Last-Modified: %s\r\n", date_text);
    std::size_t used = bounded_length(lines, sizeof lines);
    if (answer.content_range)
        std::snprintf(lines + used, sizeof lines - used, "Content-Range: bytes %lld-%lld/%lld\r\n",
                      static_cast<long long>(answer.first), static_cast<long long>(answer.last),
                      static_cast<long long>(file_size));
    used = bounded_length(lines, sizeof lines);
    if (answer.body_length > 0)
        std::snprintf(lines + used, sizeof lines - used, "Content-Length: %lld\r\n",
                      static_cast<long long>(answer.body_length));
    add_header(conn, lines);
}

// Answers 416, naming the size of the file, so that a client can ask again for what it holds.
void answer_unsatisfiable(connection* conn, int head_only, std::int64_t file_size)
{
    // "Content-Range: bytes *" and "/" (23) + a 19-digit number + CR LF + NUL
    char line[64];
    std::snprintf(line, sizeof line, "Content-Range: bytes */%lld\r\n", static_cast<long long>(file_size));
    add_header(conn, line);
    answer_error(conn, 416, head_only);
}

// Answers a GET or HEAD for the open regular file `file` (stat `st`) at `path` under `conditions`.
void answer_file(connection* conn, int head_only, const char* path, disk_file file, const stat_record& st,
                 const request_conditions* conditions)
{
    set_content_type(conn, path);
    char date[http_date_size];
    const char* date_text = modification_date(st, date, sizeof date);
    // The size of the file that is open, as a seek to its end would give it.
    std::int64_t file_size = st.size < 0 ? 0 : st.size;

    file_answer answer;
    decide_answer(conditions, date_text, file_size, &answer);
    if (answer.status == 416) {
        answer_unsatisfiable(conn, head_only, file_size);
        return;
    }
    set_status(conn, answer.status);
    add_file_lines(conn, answer, date_text, file_size);
    if (head_only || answer.status == 304)
        answer_head(conn);
    else
        send_file_response(conn, file, answer);
}

// The server's own log is never handed out, whatever name, case or link reaches it: an open that
// found it (open_ok, closed here, or a file that could not be opened) counts as missing.
open_result hiding_the_log(open_result opened, disk_file* file, const stat_record& st)
{
    int found_file = opened == open_ok || opened == open_denied || opened == open_in_use;
    if (!found_file || !same_file(log_file_identity(), &st.identity))
        return opened;
    file_close(*file);
    *file = no_disk_file;
    return open_missing;
}

// Opens the default document inside directory `path`; when there is one, extends path and the
// record's detail with its name.
// Returns open_too_long, with nothing opened, when the path with the document's name does not fit
// path_size bytes.
open_result open_default_document(connection* conn, char* path, int path_size, disk_file* file, stat_record* st)
{
    std::size_t length = bounded_length(path, static_cast<std::size_t>(path_size));
    if (length + std::strlen(server_settings.default_doc) >= static_cast<std::size_t>(path_size))
        return open_too_long;
    append_bounded(path, server_settings.default_doc, static_cast<std::size_t>(path_size));
    open_result opened = hiding_the_log(u8_open_regular(path, file, st), file, *st);
    if (opened == open_missing) {
        path[length] = '\0';
        return opened;
    }
    append_bounded(conn->log_info, "[", sizeof conn->log_info);
    append_bounded(conn->log_info, server_settings.default_doc, sizeof conn->log_info);
    append_bounded(conn->log_info, "]", sizeof conn->log_info);
    return opened;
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
        opened = hiding_the_log(u8_open_object(path, &file, &st), &file, st);
    if (opened == open_directory) {
        redirect_to_slashed(conn, head_only, path);
        return;
    }
    if (opened == open_missing)
        opened = open_default_document(conn, path, path_size, &file, &st);
    append_bounded(conn->log_info, " ;", sizeof conn->log_info);
    if (opened == open_too_long) {
        // The path with the default document's name does not fit: no other answer may stand for it.
        answer_error(conn, 414, head_only);
        return;
    }
    if (opened == open_not_file || opened == open_denied) {
        // 403 for what is no file and for a file the server may not read: it exists, and it stays closed.
        answer_error(conn, 403, head_only);
        return;
    }
    if (opened == open_shortage || opened == open_in_use) {
        // 503 while the file cannot be opened for now: no descriptors or memory, or another program holds it.
        answer_error(conn, 503, head_only);
        return;
    }
    if (opened != open_ok) {
        serve_directory(conn, head_only, path);
        return;
    }
    answer_file(conn, head_only, path, file, st, conditions);
    file_close(file);
}
