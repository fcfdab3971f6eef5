#include "net/connection.h"

#include "net/closer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool send_on_socket(void* to, const char* buf, int len)
{
    return sock_send(static_cast<connection*>(to)->sock, buf, len) != sock_send_failed;
}

file_send_result send_file_on_socket(void* to, disk_file file, std::int64_t offset, std::int64_t count)
{
    if (sock_send_file(static_cast<connection*>(to)->sock, file, offset, count) == sock_send_file_unavailable)
        return file_send_no_system_call;
    return file_send_made;
}
} // namespace

answer_output connection_output(connection* conn)
{
    return answer_output{conn, send_on_socket, send_file_on_socket};
}

namespace {
// Whether the peer may still send: its head was not read to its end, it announced a body, it sent
// bytes beyond the head, or input waits now (which is taken in). A peer that has closed its side
// or reset the connection sends nothing more.
bool input_may_follow(connection* conn)
{
    if (conn->recv_failed == recv_error)
        return false;
    bool request_unfinished = !conn->head_read || conn->body_announced || conn->recv_pos < conn->recv_len;
    int n = sock_recv_now(conn->sock, conn->recv_buf, static_cast<int>(sizeof conn->recv_buf));
    if (n == 0 || n == sock_recv_failed)
        return false;
    return n > 0 || request_unfinished;
}
} // namespace

void connection_close(connection* conn)
{
    // The system answers a close with a reset when unread bytes wait or more come later, and the
    // reset can destroy the response still in flight. When nothing more can come, the close alone
    // sends the end of the stream after the response; otherwise the sending side is ended and what
    // the peer still sends is read until it closes.
    if (input_may_follow(conn)) {
        sock_shutdown_send(conn->sock);
        closer_close(conn);
        return;
    }
    sock_close(conn->sock);
    std::free(conn);
}

void connection_reset_reader(connection* conn)
{
    conn->recv_pos = 0;
    conn->recv_len = 0;
    conn->recv_failed = 0;
    conn->line_cut = 0;
    conn->head_read = 0;
    conn->body_announced = 0;
}

namespace {
// Takes the result n of a receive into recv_buf from its start: the count, 0 at the end of the
// stream, -1 when the receive failed (reported once) or the deadline passed; the reader is stopped
// from then on.
int take_received(connection* conn, int n)
{
    conn->recv_pos = 0;
    if (n < 0) {
        // A head that did not come in time is the client's doing, not a failed receive: no line.
        if (n == sock_recv_past_deadline) {
            conn->recv_failed = recv_timed_out;
        } else {
            std::fprintf(stderr, "recv() failed: error %d\n", sock_last_error());
            conn->recv_failed = recv_error;
        }
        conn->recv_len = 0;
        return -1;
    }
    conn->recv_len = static_cast<std::uint32_t>(n);
    return n;
}

// Receives into recv_buf from its start, waiting until the head's deadline; as take_received.
int refill(connection* conn)
{
    return take_received(conn, sock_recv_until(conn->sock, conn->recv_buf, static_cast<int>(sizeof conn->recv_buf),
                                               conn->head_deadline_ms));
}
} // namespace

first_input connection_first_input(connection* conn, socket_handle listening, int wait_us)
{
    int got = 0;
    first_input came = sock_first_input(conn->sock, listening, wait_us, conn->recv_buf,
                                        static_cast<int>(sizeof conn->recv_buf), &got);
    if (got != 0)
        take_received(conn, got);
    return came;
}

int read_line(connection* conn, char* out, int size)
{
    conn->line_cut = 0;
    if (conn->recv_failed) {
        out[0] = '\0';
        return 0;
    }
    int stored = 0;
    int room = size - 1;
    for (;;) {
        if (stored == room)
            break;
        std::uint32_t avail = conn->recv_len - conn->recv_pos;
        if (avail > 0) {
            const char* start = conn->recv_buf + conn->recv_pos;
            const void* lf = std::memchr(start, '\n', avail);
            std::uint32_t line_bytes = lf ? static_cast<std::uint32_t>(static_cast<const char*>(lf) - start) : avail;
            std::uint32_t fit = static_cast<std::uint32_t>(room - stored);
            if (line_bytes <= fit) {
                std::memcpy(out + stored, start, line_bytes);
                stored += static_cast<int>(line_bytes);
                conn->recv_pos += line_bytes + (lf ? 1 : 0);
                if (lf)
                    break;
            } else {
                std::memcpy(out + stored, start, fit);
                stored += static_cast<int>(fit);
                conn->recv_pos += fit;
            }
        }
        if (stored == room) {
            // Whether the line ends here is told by the next byte, never by whether it has come
            // yet: wait for it when none is buffered. An LF (or the end of the stream) ends the line.
            if (conn->recv_pos == conn->recv_len && refill(conn) < 0) {
                out[0] = '\0';
                return -1;
            }
            if (conn->recv_pos < conn->recv_len) {
                if (conn->recv_buf[conn->recv_pos] == '\n')
                    conn->recv_pos++;
                else
                    conn->line_cut = 1;
            }
            break;
        }
        int n = refill(conn);
        if (n < 0) {
            out[0] = '\0';
            return -1;
        }
        if (n == 0)
            break;
    }
    if (stored > 0 && out[stored - 1] == '\r')
        stored--;
    out[stored] = '\0';
    return stored;
}

int peek_byte(connection* conn)
{
    if (conn->recv_failed)
        return -1;
    if (conn->recv_pos == conn->recv_len && refill(conn) <= 0)
        return -1;
    return static_cast<unsigned char>(conn->recv_buf[conn->recv_pos]);
}

void skip_line(connection* conn)
{
    conn->line_cut = 0;
    while (!conn->recv_failed) {
        std::uint32_t avail = conn->recv_len - conn->recv_pos;
        const void* lf = std::memchr(conn->recv_buf + conn->recv_pos, '\n', avail);
        if (lf != nullptr) {
            conn->recv_pos = static_cast<std::uint32_t>(static_cast<const char*>(lf) - conn->recv_buf) + 1;
            return;
        }
        conn->recv_pos = conn->recv_len;
        if (refill(conn) <= 0)
            return;
    }
}
