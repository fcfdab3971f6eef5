#include "net/dispatcher.h"

#include "content/conditions.h"
#include "content/file_responder.h"
#include "http/header_line.h"
#include "http/response.h"
#include "http/request_target.h"
#include "http/url_decode.h"
#include "platform/fs.h"

#include <cstring>

namespace {
// Starts the answer to the request on this connection, its detail naming the client and, when
// given, the target.
void start_answer(connection* conn, answer* reply, const char* target)
{
    answer_output output = connection_output(conn);
    char address[16]; /* "255.255.255.255" + NUL */
    sock_format_address(conn->peer_addr, address, sizeof address);
    int port = sock_swap16(conn->peer_port);
    answer_start(reply, output);
    answer_note_client(reply, address, port, target);
}

// Reads the header lines up to the empty line that ends the head, noting the three the file
// responder asks about and whether a body was announced. A line too long for the buffer is dropped
// whole, never read as several. Kept out of line, so that a connection whose request line has not
// come yet does not hold the stack this buffer needs.
[[gnu::noinline]] void read_header_lines(connection* conn, request_conditions* conditions)
{
    char line[2048];
    conditions_init(conditions);
    while (read_line(conn, line, sizeof line) != 0) {
        if (header_value(line, "Content-Length") != nullptr || header_value(line, "Transfer-Encoding") != nullptr)
            conn->body_announced = 1;
        if (conn->line_cut) {
            skip_line(conn);
            continue;
        }
        conditions_read_line(conditions, line);
    }
    conn->head_read = conn->recv_failed == 0;
}

// Answers a GET or HEAD request whose request line (n bytes in conn->request_line, cut when line_cut)
// names `target`. Kept out of line, so that a connection whose request line has not come yet does
// not hold the stack its path buffer and its answer need.
[[gnu::noinline]] void answer_target(connection* conn, int n, int line_cut, const char* target, int head_only)
{
    char path[u8_path_size]; /* "./" + at most 4093 bytes of decoded target + NUL */
    // A raw NUL ends the line as a text, so the target would stop short of what the client sent.
    std::size_t after_method = static_cast<std::size_t>(target - conn->request_line);
    int raw_nul = std::memchr(target, '\0', static_cast<std::size_t>(n) - after_method) != nullptr;
    path[0] = '.';
    path[1] = '/';
    decode_result decoded = url_decode_path(target_path(target), path + 2, sizeof path - 2);
    answer reply;
    start_answer(conn, &reply, path[2] != '\0' ? path + 2 : nullptr);
    // The whole head is read before anything is looked up, so that a connection whose head is still
    // coming holds its socket and nothing else.
    request_conditions conditions;
    read_header_lines(conn, &conditions);
    if (conn->recv_failed == recv_timed_out) {
        answer_error(&reply, 408, head_only);
        return;
    }
    // A NUL inside the path would cut it short of what the client named, and so would a target that
    // did not fit.
    int refusal = target_refusal({line_cut, raw_nul, decoded, path[2] == '\0'});
    if (refusal != 0) {
        answer_error(&reply, refusal, head_only);
        return;
    }
    if (path_has_dot_segment(path) != 0) {
        answer_note_looked_up(&reply);
        answer_error(&reply, 403, head_only);
        return;
    }
    // A device name or a colon would reach a device, a stream or a drive, never a file of the root.
    if (u8_path_names_device(path) != 0) {
        answer_note_looked_up(&reply);
        answer_error(&reply, 404, head_only);
        return;
    }
    serve_file(&reply, head_only, path, sizeof path, &conditions);
}

// Answers `code` (its page unless head_only) to a request that names no target: none was taken in
// (400, 408), or the line names no method the server knows (501, with the line as the record's
// subject). Kept out of line, so that a connection whose request line has not come yet does not hold
// the stack its answer needs.
[[gnu::noinline]] void answer_untargeted(connection* conn, int code, int head_only, const char* subject)
{
    answer reply;
    start_answer(conn, &reply, nullptr);
    answer_set_subject(&reply, subject);
    answer_error(&reply, code, head_only);
}

// Answers OPTIONS with its Allow and Public lines. Kept out of line, as answer_untargeted.
[[gnu::noinline]] void answer_options(connection* conn)
{
    answer reply;
    start_answer(conn, &reply, nullptr);
    answer_set_subject(&reply, "OPTIONS");
    answer_set_status(&reply, 200);
    answer_add_lines(&reply, "Allow: GET,HEAD\r\nPublic: OPTIONS,GET,HEAD\r\n");
    answer_head(&reply);
}

void answer_request(connection* conn)
{
    // A client that speaks another protocol (TLS to this port) may send no LF for a long time: its
    // first byte tells at once that no request line comes.
    int first = peek_byte(conn);
    if (first >= 0 && can_begin_request_line(static_cast<unsigned char>(first)) == 0) {
        answer_untargeted(conn, 400, 0, nullptr);
        return;
    }
    char* request_line = conn->request_line;
    int n = read_line(conn, request_line, sizeof conn->request_line);
    if (conn->recv_failed == recv_timed_out) {
        answer_untargeted(conn, 408, 0, nullptr);
        return;
    }
    // A line too long for the reader is refused once the head is read; the rest of it is no header line.
    int line_cut = conn->line_cut;
    if (line_cut)
        skip_line(conn);
    if (n > 3 && std::strncmp(request_line, "GET ", 4) == 0)
        answer_target(conn, n, line_cut, request_line + 4, 0);
    else if (n > 4 && std::strncmp(request_line, "HEAD ", 5) == 0)
        answer_target(conn, n, line_cut, request_line + 5, 1);
    else if (n > 7 && std::strncmp(request_line, "OPTIONS ", 8) == 0)
        answer_options(conn);
    else
        answer_untargeted(conn, 501, 1, request_line);
}
} // namespace

void connection_thread(void* arg)
{
    auto* conn = static_cast<connection*>(arg);
    answer_request(conn);
    connection_close(conn);
}
