// The per-connection record, its lifetime and its buffered reader of request lines.
#pragma once
#include "http/answer.h"
#include "platform/socket.h"

#include <cstddef>
#include <cstdint>

// What connection::recv_failed holds once the line reader has stopped receiving (0 while it is open).
constexpr int recv_error = 1;     // a receive failed
constexpr int recv_timed_out = 2; // the request head had not come by head_deadline_ms

// The fields a connection touches while it waits for its request come first and the request line
// last, so that a waiting connection holds only the record's first pages.
struct connection {
    std::uint32_t recv_pos;       // first byte of recv_buf not yet handed out
    std::uint32_t recv_len;       // valid bytes in recv_buf
    int recv_failed;              // 0 open, recv_error or recv_timed_out: the reader then gives only 0
    int line_cut;                 // 1 when the last read_line filled `out` and the line goes on (no LF next)
    std::int64_t head_deadline_ms; // monotonic time by which the request head must have arrived
    int head_read;                // 1 once the header lines have been read up to the line that ends them
    int body_announced;           // 1 when a header line announced a body (Content-Length, Transfer-Encoding)
    socket_handle sock;
    std::uint16_t peer_port;      // network byte order
    std::uint32_t peer_addr;      // network byte order
    char recv_buf[2048];          // bytes received from the peer
    // The request line. The longest for the longest path: "HEAD " (5), the 4093 bytes of a decoded
    // target that the path takes (u8_path_size less "./" and NUL), each sent as %XX (12279),
    // " HTTP/1.1" (9) and NUL: 12294 bytes, with 4090 more for a query and an absolute form's scheme
    // and host. A longer line is refused (414), never cut.
    char request_line[16384];
};

// Makes the record's reader fresh: nothing received or handed out, no failure, no head read.
void connection_reset_reader(connection* conn);

// Whether input comes on the new connection (fresh reader) within wait_us microseconds, taking what
// has come already into the reader; if none comes, whether another connection waits on the
// listening socket `listening` then.
first_input connection_first_input(connection* conn, socket_handle listening, int wait_us);

// The output of the answers made on this connection: its socket, with the sends' own bounds.
answer_output connection_output(connection* conn);

// Ends the connection cleanly (the peer sees the end of the stream, never a reset) and frees the record:
// at once when nothing more can come from the peer, else through the closer, which first reads what
// still comes.
void connection_close(connection* conn);

// Reads the next line (without LF and one trailing CR) into out, a buffer of size >= 1 bytes, waiting
// for input until head_deadline_ms. Returns its length, 0 for an empty line or at the end of the stream,
// -1 once on a failed receive or when the deadline has passed (recv_failed then tells which).
int read_line(connection* conn, char* out, int size);

// The next byte the reader would hand out, waiting for input until head_deadline_ms without taking
// it: 0 to 255, or -1 at the end of the stream, on a failed receive or when the deadline has passed.
int peek_byte(connection* conn);

// Reads and drops the rest of the line that the last read_line cut, up to and with its LF.
void skip_line(connection* conn);
