// The socket layer: IPv4 stream sockets, with addresses and ports in network byte order.
#pragma once
#include "platform/fs.h"

#include <cstdint>

using socket_handle = std::intptr_t;
constexpr socket_handle invalid_socket = -1;

// Brings up the socket library, once for the program (its start does): 0 on success, else the
// library's error number.
int sock_startup();
// Releases the socket library at the program's end; harmless after a failed or finished start.
void sock_cleanup();
// The calling thread's last socket error number.
int sock_last_error();

// The address for dotted IPv4 text, or 0xFFFFFFFF (INADDR_NONE) when it is none.
std::uint32_t sock_parse_address(const char* text);
// Writes the dotted text of `addr` into out (16 bytes hold "255.255.255.255" + NUL).
void sock_format_address(std::uint32_t addr, char* out, std::size_t size);
// Converts a 16-bit number between host and network byte order (both directions).
std::uint16_t sock_swap16(std::uint16_t value);

// A new IPv4 stream socket, or invalid_socket.
socket_handle sock_open_stream();
// Before bind, makes the port this socket's alone and free to take again at a restart: Windows lets no
// other socket bind it (SO_EXCLUSIVEADDRUSE); Linux, which never shares it without SO_REUSEPORT, lets it
// be bound while old connections linger in TIME_WAIT (SO_REUSEADDR). The result is not examined.
void sock_claim_port(socket_handle s);
// Sets TCP_NODELAY; the result is not examined.
void sock_set_nodelay(socket_handle s);
// Makes the sockets accepted from the listening socket `s` hold back a last part of what is sent
// that fills no segment until the sending side ends, which then sends it with the end of the stream
// (nothing where the system has no such hold), or until sock_send_file ends the hold; the result is
// not examined.
void sock_set_tail_with_close(socket_handle s);
// Whether `s` is bound to the address and port.
bool sock_bind(socket_handle s, std::uint32_t addr, std::uint16_t port_net);
// Whether `s` listens, with the largest backlog the system allows, carrying what the sockets accepted
// from it may take over from it (Windows: the send bound; Linux: a bound on the bytes queued and not
// yet sent, so that room to send is reported as the peer takes some of them).
bool sock_listen(socket_handle s);
// What a wait for input gives.
enum sock_wait_result { sock_wait_failed = -1, sock_wait_timed_out = 0, sock_wait_ready = 1 };
// sock_wait_ready when `s` has input or a waiting connection; sock_wait_timed_out after timeout_ms.
sock_wait_result sock_wait_readable(socket_handle s, int timeout_ms);
// Makes `s` non-blocking: on a listening socket, accept then returns at once when no connection waits
// (accept_none_waiting). Whether it did.
bool sock_set_nonblocking(socket_handle s);
// How many threads serving connections keep one core busy: 1 where a socket call that has its answer
// returns at once; more where each call waits for another process (the Windows programs under Wine
// ask Wine's server process for nearly every socket call, and the thread waits for its answer).
int sock_threads_per_core();
// Makes sock_accept on the listening socket `s` wait at most wait_ms for a connection, then fail as
// none waiting (accept_none_waiting), or wait without a bound where sock_stop_accepting ends every
// wait (Windows); several threads may wait on it at once, and where the system can, up to `waiters`
// of them are woken one per connection (Linux). Whether it did.
bool sock_set_accept_wait(socket_handle s, int wait_ms, int waiters);
// Frees what sock_set_accept_wait made for the listening socket `s`, once no thread waits in
// sock_accept on it; before `s` is closed.
void sock_end_accept_wait(socket_handle s);
// The accepted socket with the peer's address and port, or invalid_socket. The receives and sends
// below wait on it within their own bounds (each platform bounds them its own way).
socket_handle sock_accept(socket_handle s, std::uint32_t* peer_addr, std::uint16_t* peer_port);
// Ends the waits of every thread in sock_accept on the listening socket `s` at once, as failures.
// No connection is taken from `s` after it.
void sock_stop_accepting(socket_handle s);

// What an accept failure means for the accept loop.
enum accept_failure { accept_fatal = 0, accept_connection_lost = 1, accept_shortage = 2, accept_none_waiting = 3 };
accept_failure sock_classify_accept_error(int error);

// Functions that the receives and sends below call on the calling thread around a wait for the peer
// (nothing has come, no room to send) that lasts beyond its first moment (on Linux 2 ms, which a near
// peer's answer usually ends, or less when a connection comes to the listening socket of
// sock_set_accept_wait meanwhile; every wait where the system's blocking call cannot tell); none when
// nullptr. before_wait is told whether a connection was seen waiting to be accepted. Set once, before
// any thread uses a socket.
struct sock_wait_hooks {
    void (*before_wait)(bool connection_waits);
    void (*after_wait)();
};
void sock_set_wait_hooks(const sock_wait_hooks* hooks);

// What a receive gives in place of a count received (above 0) or the peer's close of its side (0).
enum sock_recv_result {
    sock_recv_failed = -1,        // the receive failed; sock_last_error tells why
    sock_recv_nothing_yet = -2,   // nothing has come (the receives that do not wait)
    sock_recv_past_deadline = -3, // the deadline has passed (sock_recv_until)
};
// What a send gives in place of the count sent.
enum sock_send_result {
    sock_send_failed = -1,           // the send failed, or a wait for room saw no progress for its bound
    sock_send_file_unavailable = -2, // the system has no file-to-socket call (sock_send_file)
};

// Count received, waiting without a bound while nothing has come; 0 when the peer has closed its side;
// sock_recv_failed.
int sock_recv(socket_handle s, char* buf, int len);
// Count received, waiting for input until the monotonic time deadline_ms (clock_monotonic_ms); 0 when
// the peer has closed its side; sock_recv_failed; sock_recv_past_deadline once the deadline has
// passed, when nothing more is received, not even what is waiting.
int sock_recv_until(socket_handle s, char* buf, int len, std::int64_t deadline_ms);
// Sends all len bytes, waiting for room as needed: len; sock_send_failed on failure or when a wait for
// room sees no progress for send_stall_ms (platform/timeouts.h), with some bytes perhaps gone. Never
// raises a signal.
int sock_send(socket_handle s, const char* buf, int len);
// sock_send with its own bound, stall_ms, on a wait for room that sees no progress.
int sock_send_bounded(socket_handle s, const char* buf, int len, int stall_ms);
// Sends `count` bytes of `file` from `offset` by the system's file-to-socket call; the count sent,
// which is less than asked at the end of the file, on a failed send, or when a wait for room sees no
// progress for send_stall_ms; sock_send_file_unavailable when there is no such call. Bounded on the
// sockets sock_accept gives. A count of more than one call's piece ends the hold of
// sock_set_tail_with_close once the first piece is sent.
std::int64_t sock_send_file(socket_handle s, disk_file file, std::int64_t offset, std::int64_t count);
// sock_send_file with its own bound, stall_ms, on a wait for room that sees no progress.
std::int64_t sock_send_file_bounded(socket_handle s, disk_file file, std::int64_t offset, std::int64_t count,
                                    int stall_ms);
// Sends what the system takes of len bytes at once, without waiting for room: the count taken, or
// sock_send_failed.
int sock_send_now(socket_handle s, const char* buf, int len);
// Whether input comes on the connection `s` (or its peer closes or fails) within wait_us microseconds;
// if not, whether another connection waits on the listening socket `listening` then. What has come
// already may be received into buf (len bytes) on the way: *got is its count, 0 when nothing was
// taken, sock_recv_failed when that receive failed (sock_last_error tells why).
enum first_input { first_input_came = 0, first_input_other_connection = 1, first_input_none = 2 };
first_input sock_first_input(socket_handle s, socket_handle listening, int wait_us, char* buf, int len, int* got);
// Count received without waiting; 0 when the peer has closed its side; sock_recv_nothing_yet;
// sock_recv_failed.
int sock_recv_now(socket_handle s, char* buf, int len);
// Ends the sending side; the peer then sees the end of the stream.
void sock_shutdown_send(socket_handle s);
void sock_close(socket_handle s);

// Sockets waited on together for input or for the peer's close, and a wake that another thread can
// give; one kind per platform. A set is used by one thread, except for sock_set_wake.
struct socket_set;
// A new empty set, or none when the system cannot make one.
socket_set* sock_set_open();
// Frees a set that no thread waits on; its sockets stay open.
void sock_set_close(socket_set* set);
// Adds `s`, reported by `tag` (any value but the set's own address) when ready; whether it did.
bool sock_set_add(socket_set* set, socket_handle s, void* tag);
// Takes `s` out of the set; to be called before `s` is closed.
void sock_set_remove(socket_set* set, socket_handle s);
// Makes the set's current or next wait return at once; safe from any thread.
void sock_set_wake(socket_set* set);
// Waits at most timeout_ms (-1: without a bound) until sockets of the set are ready or the set is
// woken; stores up to `max` of the ready ones' tags and returns how many (0 after the timeout or a
// wake), sock_wait_failed on failure.
int sock_set_wait(socket_set* set, int timeout_ms, void** tags, int max);
