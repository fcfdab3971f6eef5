#include "content/file_responder.h"

#include "content/conditions.h"
#include "content/directory_listing.h"
#include "content/page_text.h"
#include "http/content_type.h"
#include "http/response.h"
#include "http/time_text.h"
#include "platform/bounded.h"
#include "platform/fs.h"
#include "base/log.h"
#include "base/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {
// Answers 301 with the Location of `path` ("./" + decoded target) with a slash added.
void redirect_to_slashed(answer* reply, int head_only, const char* path)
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
    answer_set_location(reply, line);
    answer_error(reply, 301, head_only);
    answer_set_location(reply, nullptr);
}

// Reads at most n bytes at offset into buf: the count, 0 at the end of the file or on a failed read.
std::int64_t read_at(disk_file file, std::int64_t offset, char* buf, std::int64_t n)
{
    std::int64_t got = file_read_at(file, offset, buf, n);
    return got < 0 ? 0 : got;
}

// Sends the file from `at` through buf (head_buffer_size bytes), a whole buffer at a time, until owed
// bytes have gone, the file ends or a send fails.
void send_through_buffer(answer* reply, disk_file file, char* buf, std::int64_t at, std::int64_t owed)
{
    while (owed > 0) {
        std::int64_t n = read_at(file, at, buf, owed > head_buffer_size ? head_buffer_size : owed);
        if (n == 0 || !answer_send(reply, buf, static_cast<int>(n)))
            return;
        at += n;
        owed -= n;
    }
}

// Sends owed bytes of the file from `at` by the system's file-to-socket call, or through buf
// (head_buffer_size bytes) where there is none.
void send_rest(answer* reply, disk_file file, char* buf, std::int64_t at, std::int64_t owed)
{
    if (answer_send_file(reply, file, at, owed) == file_send_no_system_call)
        send_through_buffer(reply, file, buf, at, owed);
}

// Sends the head of head_length bytes in buf (head_buffer_size bytes) with the first body bytes of
// `decided` after it; returns how many body bytes went, or -1 when the send failed.
std::int64_t send_head_and_first_bytes(answer* reply, disk_file file, char* buf, int head_length,
                                       const file_answer& decided)
{
    std::int64_t room = head_buffer_size - head_length;
    if (decided.body_length > 0 && room > decided.body_length)
        room = decided.body_length;
    std::int64_t got = read_at(file, decided.first, buf + head_length, room);
    if (!answer_send(reply, buf, head_length + static_cast<int>(got)))
        return -1;
    return got;
}

// Sends the head of the answer and the body `decided`: the first bytes go out with the head, the
// rest by the system's file-to-socket call where there is one, else through the head's buffer. Kept out
// of line, so that the error answers and the listing beside it do not stack on its buffer.
[[gnu::noinline]] void send_file_response(answer* reply, disk_file file, const file_answer& decided)
{
    char buf[head_buffer_size];
    int head_length = begin_response(reply, buf, sizeof buf);
    std::int64_t got = send_head_and_first_bytes(reply, file, buf, head_length, decided);
    if (got < 0)
        return;
    std::int64_t at = decided.first + got;
    if (decided.body_length <= 0) {
        // No length was announced: the body runs to the end of the file, however long it is by now.
        send_through_buffer(reply, file, buf, at, INT64_MAX);
        return;
    }
    std::int64_t owed = decided.body_length - got;
    // A first read short of the buffer's room means the file ended there.
    if (owed > 0 && got == head_buffer_size - head_length)
        send_rest(reply, file, buf, at, owed);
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
void add_file_lines(answer* reply, const file_answer& decided, const char* date_text, std::int64_t file_size)
{
    char lines[256]; /* Last-Modified (46) + Content-Range with three 19-digit numbers (82)
                        + Content-Length with one (37) + NUL */
    lines[0] = '\0';
    if (date_text != nullptr) {
        append_bounded(lines, "Last-Modified: ", sizeof lines);
        append_bounded(lines, date_text, sizeof lines);
        append_bounded(lines, "\r\n", sizeof lines);
    }
    if (decided.content_range) {
        append_bounded(lines, "Content-Range: bytes ", sizeof lines);
        append_decimal(lines, decided.first, sizeof lines);
        append_bounded(lines, "-", sizeof lines);
        append_decimal(lines, decided.last, sizeof lines);
        append_bounded(lines, "/", sizeof lines);
        append_decimal(lines, file_size, sizeof lines);
        append_bounded(lines, "\r\n", sizeof lines);
    }
    if (decided.body_length > 0) {
        append_bounded(lines, "Content-Length: ", sizeof lines);
        append_decimal(lines, decided.body_length, sizeof lines);
        append_bounded(lines, "\r\n", sizeof lines);
    }
    answer_add_lines(reply, lines);
}

// Answers 416, naming the size of the file, so that a client can ask again for what it holds.
void answer_unsatisfiable(answer* reply, int head_only, std::int64_t file_size)
{
    // "Content-Range: bytes *" and "/" (23) + a 19-digit number + CR LF + NUL
    char line[64];
    std::snprintf(line, sizeof line, "Content-Range: bytes */%lld\r\n", static_cast<long long>(file_size));
    answer_add_lines(reply, line);
    answer_error(reply, 416, head_only);
}

// Answers a GET or HEAD for the open regular file `file` (stat `st`) at `path` under `conditions`.
void answer_file(answer* reply, int head_only, const char* path, disk_file file, const stat_record& st,
                 const request_conditions* conditions)
{
    answer_set_content_type(reply, content_type_of(path));
    char date[http_date_size];
    const char* date_text = modification_date(st, date, sizeof date);
    // The size of the file that is open, as a seek to its end would give it.
    std::int64_t file_size = st.size < 0 ? 0 : st.size;

    file_answer decided;
    decide_answer(conditions, date_text, file_size, &decided);
    if (decided.status == 416) {
        answer_unsatisfiable(reply, head_only, file_size);
        return;
    }
    answer_set_status(reply, decided.status);
    add_file_lines(reply, decided, date_text, file_size);
    if (head_only || decided.status == 304)
        answer_head(reply);
    else
        send_file_response(reply, file, decided);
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
// access record's detail with its name.
// Returns open_too_long, with nothing opened, when the path with the document's name does not fit
// path_size bytes.
open_result open_default_document(answer* reply, char* path, int path_size, disk_file* file, stat_record* st)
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
    answer_note_document(reply, server_settings.default_doc);
    return opened;
}
} // namespace

void serve_file(answer* reply, int head_only, char* path, int path_size, const request_conditions* conditions)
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
        redirect_to_slashed(reply, head_only, path);
        return;
    }
    if (opened == open_missing)
        opened = open_default_document(reply, path, path_size, &file, &st);
    answer_note_looked_up(reply);
    if (opened == open_too_long) {
        // The path with the default document's name does not fit: no other answer may stand for it.
        answer_error(reply, 414, head_only);
        return;
    }
    if (opened == open_not_file || opened == open_denied) {
        // 403 for what is no file and for a file the server may not read: it exists, and it stays closed.
        answer_error(reply, 403, head_only);
        return;
    }
    if (opened == open_shortage || opened == open_in_use) {
        // 503 while the file cannot be opened for now: no descriptors or memory, or another program holds it.
        answer_error(reply, 503, head_only);
        return;
    }
    if (opened != open_ok) {
        serve_directory(reply, head_only, path);
        return;
    }
    answer_file(reply, head_only, path, file, st, conditions);
    file_close(file);
}
