// The socket layer over Windows Sockets 2.2.
#include "platform/socket.h"

#include "platform/clock.h"
#include "platform/timeouts.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <winsock2.h>
#include <ws2tcpip.h>

static_assert(static_cast<socket_handle>(INVALID_SOCKET) == invalid_socket, "INVALID_SOCKET is -1 as a handle");

namespace {
SOCKET as_socket(socket_handle s) { return static_cast<SOCKET>(s); }

// The result of a recv on s that returned n: the count, or sock_recv_failed; an end of stream on a
// connection that the peer has reset is a failure with WSAECONNRESET, as Windows reports it.
int received(SOCKET s, int n)
{
    if (n == SOCKET_ERROR)
        return sock_recv_failed;
    if (n > 0)
        return n;
    // Wine takes a reset's error off the socket when the reset comes while no receive is waiting (or
    // while a select or poll waits), and its recv then returns 0 as for a clean close; the reset still
    // shows as POLLERR. On Windows recv itself fails on a reset, so only a clean close comes here,
    // which sets POLLHUP alone.
    WSAPOLLFD p;
    p.fd = s;
    p.events = POLLRDNORM;
    p.revents = 0;
    if (WSAPoll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) {
        WSASetLastError(WSAECONNRESET);
        return sock_recv_failed;
    }
    return 0;
}

sock_wait_hooks hooks = {nullptr, nullptr};
// The threads inside sock_accept, and the listening socket whose accepting has stopped
// (sock_stop_accepting): a thread counts itself in before it looks at the stop, the stop is set before
// the count is read, so either the thread sees the stop or the stop sees the thread.
std::atomic<int> in_accept{0};
std::atomic<socket_handle> accept_stopped{invalid_socket};
// The listening socket known to block (sock_set_accept_wait), whose accepted sockets block as it does.
std::atomic<socket_handle> blocking_listener{invalid_socket};
// How long the stop goes on giving connections to threads still waiting in accept.
constexpr int stop_wake_ms = 3000;
// Whether the sockets accepted from a listening socket take over its send timeout, as accept's
// documentation has it ("the same properties as socket s"): unknown until an accepted socket shows
// it, then the same for every later accept, the system's behaviour being one.
enum send_bound_kept { send_bound_unknown = 0, send_bound_taken_over = 1, send_bound_not_taken_over = 2 };
std::atomic<send_bound_kept> accepted_send_bound{send_bound_unknown};

// Whether input waits on s, so that a receive takes it without waiting for the peer. Under Wine,
// FIONREAD (as recv and send) takes the socket's descriptor from Wine's server under one lock of the
// whole process, so that such calls of all threads queue (measured: about 18 000 a second on 2 cores
// whatever the number of threads); a poll with no wait avoids the lock but measured slower still
// (0.8 x at concurrency 16 and 128).
bool input_waits(SOCKET s)
{
    u_long count = 0;
    return ioctlsocket(s, FIONREAD, &count) == 0 && count > 0;
}

// Tells the hooks of a blocking receive or send that may wait for the peer, for its span, when `waits`;
// the call's error number survives the hook after it.
struct peer_wait {
    bool waits;
    explicit peer_wait(bool may_wait) : waits(may_wait && hooks.before_wait != nullptr)
    {
        if (waits)
            hooks.before_wait(false);
    }
    ~peer_wait()
    {
        if (!waits || hooks.after_wait == nullptr)
            return;
        int error = WSAGetLastError();
        hooks.after_wait();
        WSASetLastError(error);
    }
    peer_wait(const peer_wait&) = delete;
    peer_wait& operator=(const peer_wait&) = delete;
};

// recv, told to the hooks as a wait when `may_wait` (no input waited before it).
int recv_told(SOCKET s, char* buf, int len, bool may_wait)
{
    peer_wait told(may_wait);
    return recv(s, buf, len, 0);
}

// Sets a receive or send timeout (SO_RCVTIMEO, SO_SNDTIMEO) of ms milliseconds, at least 1: 0 or -1.
int set_timeout(SOCKET s, int option, std::int64_t ms)
{
    DWORD value = ms < 1 ? 1 : (ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms));
    return setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0 : -1;
}

// The fiber-local slot that holds each thread's event for the waits of its overlapped receives, made
// at the thread's first such receive and closed by the slot's callback as the thread ends; none
// when the slot could not be had.
DWORD receive_event_slot = FLS_OUT_OF_INDEXES;

void WINAPI close_receive_event(void* event)
{
    if (event != nullptr)
        CloseHandle(static_cast<HANDLE>(event));
}

// The calling thread's receive event (manual reset), or nullptr when none can be had.
HANDLE thread_receive_event()
{
    if (receive_event_slot == FLS_OUT_OF_INDEXES)
        return nullptr;
    auto event = static_cast<HANDLE>(FlsGetValue(receive_event_slot));
    if (event != nullptr)
        return event;
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event != nullptr && !FlsSetValue(receive_event_slot, event)) {
        CloseHandle(event);
        event = nullptr;
    }
    return event;
}

// Gives the socket `c`, just accepted from a listening socket that carries send_stall_ms
// (sock_listen), that send bound, unless the system has shown that accepted sockets take it over.
// The first accepted socket is asked; a socket whose bound cannot be read is given it.
void give_send_bound(SOCKET c)
{
    send_bound_kept known = accepted_send_bound.load(std::memory_order_relaxed);
    if (known == send_bound_taken_over)
        return;
    if (known == send_bound_unknown) {
        DWORD value = 0;
        int len = sizeof value;
        bool kept = getsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&value), &len) == 0
                    && len == sizeof value && value == static_cast<DWORD>(send_stall_ms);
        accepted_send_bound.store(kept ? send_bound_taken_over : send_bound_not_taken_over, std::memory_order_relaxed);
        if (kept)
            return;
    }
    set_timeout(c, SO_SNDTIMEO, send_stall_ms);
}
} // namespace

int sock_startup()
{
    WSADATA data;
    int error = WSAStartup(0x0202, &data);
    if (error == 0 && receive_event_slot == FLS_OUT_OF_INDEXES)
        receive_event_slot = FlsAlloc(close_receive_event);
    return error;
}

void sock_cleanup() { WSACleanup(); }

int sock_last_error() { return WSAGetLastError(); }

std::uint32_t sock_parse_address(const char* text)
{
    return static_cast<std::uint32_t>(inet_addr(text));
}

void sock_format_address(std::uint32_t addr, char* out, std::size_t size)
{
    // The bytes in network order, written into the caller's buffer: safe on many threads at once.
    const auto* b = reinterpret_cast<const unsigned char*>(&addr);
    std::snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

std::uint16_t sock_swap16(std::uint16_t value) { return htons(value); }

socket_handle sock_open_stream()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? invalid_socket : static_cast<socket_handle>(s);
}

void sock_claim_port(socket_handle s)
{
    int one = 1;
    setsockopt(as_socket(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
}

void sock_set_nodelay(socket_handle s)
{
    int one = 1;
    setsockopt(as_socket(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void sock_set_tail_with_close(socket_handle) {}

bool sock_bind(socket_handle s, std::uint32_t addr, std::uint16_t port_net)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = port_net;
    sa.sin_addr.s_addr = addr;
    return bind(as_socket(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool sock_listen(socket_handle s)
{
    // The send bound is set once here: where the accepted sockets take it over, each accept saves
    // a setsockopt (under Wine two requests to its server per connection).
    return set_timeout(as_socket(s), SO_SNDTIMEO, send_stall_ms) == 0 && listen(as_socket(s), SOMAXCONN) == 0;
}

sock_wait_result sock_wait_readable(socket_handle s, int timeout_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(as_socket(s), &readable);
    timeval timeout;
    timeout.tv_sec = timeout_ms / 1000;
    timeout.tv_usec = (timeout_ms % 1000) * 1000;
    // The first argument is ignored by Windows Sockets.
    int n = select(0, &readable, nullptr, nullptr, &timeout);
    return n == SOCKET_ERROR ? sock_wait_failed : (n == 0 ? sock_wait_timed_out : sock_wait_ready);
}

bool sock_set_nonblocking(socket_handle s)
{
    socket_handle known = s;
    blocking_listener.compare_exchange_strong(known, invalid_socket);
    u_long on = 1;
    return ioctlsocket(as_socket(s), FIONBIO, &on) == 0;
}

int sock_threads_per_core()
{
    // Measured under Wine with the program on 2 cores, W1 at concurrency 16: with one thread per core
    // the cores stood three quarters idle while each call waited for Wine's server (0.42 x the build
    // that handed connections over); 4 per core gave 0.82 x, 8 per core 1.0 x, at the price of as
    // many threads waiting in accept at rest. With the threads blocked in accept itself, 8 and 16 per
    // core gained nothing at concurrency 16 and 128 within the rounds' spread. Since a request asks
    // Wine's server less (about 15 requests to it at concurrency 128, from 19), fewer threads queue
    // for it: in three runs side by side, 2 per core beat 4 at concurrency 128 (1.75 x the old build
    // against 1.66 x in the last, 5 rounds) and matched or beat it at 16; 1 and 3 per core were no
    // better than 2.
    return 2;
}

bool sock_set_accept_wait(socket_handle s, int, int)
{
    // Each accepting thread blocks in accept on the listening socket, which Windows allows to many
    // threads at once, and a connection wakes one of them. A select on the socket before a
    // non-blocking accept would wake every waiting thread for each connection, and under Wine each of
    // them would ask Wine's server again to accept and to wait: measured, that herd cost more than it
    // served. The waits have no bound of their own: sock_stop_accepting ends them.
    accept_stopped.store(invalid_socket);
    u_long off = 0;
    if (ioctlsocket(as_socket(s), FIONBIO, &off) != 0)
        return false;
    blocking_listener.store(s);
    return true;
}

void sock_end_accept_wait(socket_handle) {}

void sock_set_wait_hooks(const sock_wait_hooks* given)
{
    hooks = *given;
}

namespace {
// Makes a connection to `to` and closes it, so that a thread waiting in accept there returns with it.
// The connect does not block beyond wake_connect_ms, which it needs only when the queue is full.
void wake_one_acceptor(const sockaddr_in& to)
{
    constexpr int wake_connect_ms = 200;
    SOCKET w = socket(AF_INET, SOCK_STREAM, 0);
    if (w == INVALID_SOCKET)
        return;
    u_long on = 1;
    if (ioctlsocket(w, FIONBIO, &on) == 0
        && (connect(w, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0
            || WSAGetLastError() == WSAEWOULDBLOCK)) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(w, &writable);
        timeval timeout{0, wake_connect_ms * 1000};
        select(0, nullptr, &writable, nullptr, &timeout);
    }
    closesocket(w);
}
} // namespace

void sock_stop_accepting(socket_handle s)
{
    // Closing the socket would end the waits in accept, but its handle could then be taken by another
    // socket while a thread is about to accept on it. The socket stays open (the listener closes it
    // once its threads have left) and each thread still waiting is given a connection of the stop's
    // own, to the address it listens on, which sock_accept drops.
    accept_stopped.store(s);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int len = sizeof sa;
    if (getsockname(as_socket(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return;
    if (sa.sin_addr.s_addr == htonl(INADDR_ANY))
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::int64_t end = clock_monotonic_ms() + stop_wake_ms;
    while (clock_monotonic_ms() < end) {
        int waiting = in_accept.load();
        if (waiting == 0)
            return;
        for (int i = 0; i < waiting; i++)
            wake_one_acceptor(sa);
        // The threads woken leave the count as their accept returns; one that takes longer is given
        // another connection.
        for (int i = 0; i < 100 && in_accept.load() >= waiting; i++)
            Sleep(1);
    }
}

socket_handle sock_accept(socket_handle s, std::uint32_t* peer_addr, std::uint16_t* peer_port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int len = sizeof sa;
    SOCKET c = INVALID_SOCKET;
    in_accept.fetch_add(1);
    if (accept_stopped.load() != s)
        c = accept(as_socket(s), reinterpret_cast<sockaddr*>(&sa), &len);
    int error = WSAGetLastError();
    in_accept.fetch_sub(1);
    // Once the accepting has stopped, no connection is taken: the stop's own or one come with it.
    if (c != INVALID_SOCKET && accept_stopped.load() == s) {
        closesocket(c);
        c = INVALID_SOCKET;
    }
    if (c == INVALID_SOCKET) {
        WSASetLastError(accept_stopped.load() == s ? WSAEINTR : error);
        return invalid_socket;
    }
    // The connection blocks (it takes over the listening socket's mode, so only one that may not
    // block needs telling: each call costs Wine a request), and the system bounds its waits: a wait in
    // the system's own receive or send costs Wine one request, where a poll before each call costs it
    // several with every connection's wake-up. Sends give up after send_stall_ms, which the listening
    // socket carries; each receive is given the head's time left.
    if (blocking_listener.load() != s) {
        u_long off = 0;
        ioctlsocket(c, FIONBIO, &off);
    }
    give_send_bound(c);
    *peer_addr = sa.sin_addr.s_addr;
    *peer_port = sa.sin_port;
    return static_cast<socket_handle>(c);
}

accept_failure sock_classify_accept_error(int error)
{
    switch (error) {
    // One connection went wrong before it could be taken, or the call was interrupted.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAETIMEDOUT:
    case WSAEINTR:
    case WSAEINPROGRESS:
    case WSAEACCES:
    // Wine's accept reports a connection that the peer reset before it was taken this way.
    case WSAENOTCONN:
        return accept_connection_lost;
    // The non-blocking listening socket has no connection waiting.
    case WSAEWOULDBLOCK:
        return accept_none_waiting;
    // A passing shortage of sockets, buffers or memory.
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return accept_shortage;
    default:
        return accept_fatal;
    }
}

int sock_recv(socket_handle s, char* buf, int len)
{
    for (;;) {
        int n = received(as_socket(s), recv_told(as_socket(s), buf, len, !input_waits(as_socket(s))));
        // A receive timeout left from the head's deadline does not bound this wait.
        if (n >= 0 || WSAGetLastError() != WSAETIMEDOUT)
            return n;
    }
}

namespace {
// sock_recv_until by blocking receives, each bounded by a receive timeout of the time left.
int recv_until_blocking(socket_handle s, char* buf, int len, std::int64_t deadline_ms)
{
    for (;;) {
        // The deadline is looked at before every receive, so that input that keeps coming is bounded too.
        std::int64_t left = deadline_ms - clock_monotonic_ms();
        if (left <= 0)
            return sock_recv_past_deadline;
        // Input that waits is taken without a wait, which needs no bound: the bound costs Wine a
        // request to its server, and the request has mostly come by the time it is read.
        bool may_wait = !input_waits(as_socket(s));
        if (may_wait && set_timeout(as_socket(s), SO_RCVTIMEO, left) != 0)
            return sock_recv_failed;
        int n = received(as_socket(s), recv_told(as_socket(s), buf, len, may_wait));
        if (n >= 0 || WSAGetLastError() != WSAETIMEDOUT)
            return n;
    }
}

// Waits on `event` until it is set or the monotonic time deadline_ms passes: whether it was set;
// false also when the wait failed, with failed set.
bool wait_until(HANDLE event, std::int64_t deadline_ms, bool* failed)
{
    for (;;) {
        std::int64_t left = deadline_ms - clock_monotonic_ms();
        if (left <= 0)
            return false;
        // A wait of INFINITE (0xFFFFFFFF) would have no bound: a long deadline is waited in parts.
        DWORD part = left > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<DWORD>(left);
        DWORD woke = WaitForSingleObject(event, part);
        if (woke == WAIT_OBJECT_0)
            return true;
        if (woke != WAIT_TIMEOUT) {
            *failed = true;
            return false;
        }
    }
}
} // namespace

int sock_recv_until(socket_handle s, char* buf, int len, std::int64_t deadline_ms)
{
    // An overlapped receive takes what waits at once, and otherwise tells that it must wait, which
    // the wait then bounds by the deadline itself: no look at the socket before it and no receive
    // timeout to set (under Wine each costs two requests to its server).
    HANDLE event = thread_receive_event();
    if (event == nullptr)
        return recv_until_blocking(s, buf, len, deadline_ms);
    if (deadline_ms - clock_monotonic_ms() <= 0)
        return sock_recv_past_deadline;
    WSABUF into;
    into.len = static_cast<ULONG>(len);
    into.buf = buf;
    WSAOVERLAPPED pending;
    std::memset(&pending, 0, sizeof pending);
    pending.hEvent = event;
    DWORD got = 0;
    DWORD flags = 0;
    if (WSARecv(as_socket(s), &into, 1, &got, &flags, &pending, nullptr) == 0)
        return received(as_socket(s), static_cast<int>(got));
    if (WSAGetLastError() != WSA_IO_PENDING)
        return sock_recv_failed;
    bool wait_failed = false;
    bool came;
    {
        peer_wait told(true);
        came = wait_until(event, deadline_ms, &wait_failed);
    }
    if (!came)
        CancelIoEx(reinterpret_cast<HANDLE>(as_socket(s)), &pending);
    // The buffer is the receive's until the system reports it ended, cancelled or not.
    flags = 0;
    BOOL ended = WSAGetOverlappedResult(as_socket(s), &pending, &got, TRUE, &flags);
    int error = WSAGetLastError();
    if (wait_failed) {
        WSASetLastError(error);
        return sock_recv_failed;
    }
    // Past the deadline nothing is given, not even what came as the receive was cancelled.
    if (!came)
        return sock_recv_past_deadline;
    if (!ended) {
        WSASetLastError(error);
        return sock_recv_failed;
    }
    return received(as_socket(s), static_cast<int>(got));
}

int sock_send_bounded(socket_handle s, const char* buf, int len, int stall_ms)
{
    // The accepted socket carries send_stall_ms already; another bound is set for this call.
    if (stall_ms != send_stall_ms && set_timeout(as_socket(s), SO_SNDTIMEO, stall_ms) != 0)
        return sock_send_failed;
    // A blocking send returns once the system holds every byte given, or fails when the timeout
    // passes first: given a piece at a time, the timeout bounds a stretch without progress, not the
    // whole send. Windows raises no signal for a peer that has gone away.
    constexpr int piece = 16384;
    int sent = 0;
    bool failed = false;
    while (sent < len) {
        // A blocking send cannot tell beforehand whether it will wait. A short answer goes into the
        // socket's buffer at once; a whole piece, or a later one, may wait for the peer to read.
        int n;
        {
            peer_wait told(sent > 0 || len >= piece);
            n = send(as_socket(s), buf + sent, len - sent < piece ? len - sent : piece, 0);
        }
        if (n <= 0) {
            failed = true;
            break;
        }
        sent += n;
    }
    if (stall_ms != send_stall_ms)
        set_timeout(as_socket(s), SO_SNDTIMEO, send_stall_ms);
    return failed ? static_cast<int>(sock_send_failed) : sent;
}

first_input sock_first_input(socket_handle, socket_handle, int, char*, int, int* got)
{
    *got = 0;
    // Under Wine every look at a socket is a round trip to its one server process, and a wait
    // shorter than a millisecond lasts one: measured, these looks cost more than a burst of idle
    // connections gains. The connection is served by the thread that took it.
    return first_input_came;
}

int sock_send_now(socket_handle s, const char* buf, int len)
{
    // The accepted socket blocks; this send must not, and the socket is not sent on again.
    u_long on = 1;
    if (ioctlsocket(as_socket(s), FIONBIO, &on) != 0)
        return sock_send_failed;
    int n = send(as_socket(s), buf, len, 0);
    return n < 0 ? static_cast<int>(sock_send_failed) : n;
}

int sock_send(socket_handle s, const char* buf, int len)
{
    return sock_send_bounded(s, buf, len, send_stall_ms);
}

std::int64_t sock_send_file_bounded(socket_handle, disk_file, std::int64_t, std::int64_t, int)
{
    // The caller then streams the file through its own buffer, with sock_send.
    return sock_send_file_unavailable;
}

std::int64_t sock_send_file(socket_handle s, disk_file file, std::int64_t offset, std::int64_t count)
{
    return sock_send_file_bounded(s, file, offset, count, send_stall_ms);
}

void sock_shutdown_send(socket_handle s)
{
    shutdown(as_socket(s), SD_SEND);
}

void sock_close(socket_handle s)
{
    // What is known of a listening socket goes with it: its handle may be given to another.
    socket_handle known = s;
    accept_stopped.compare_exchange_strong(known, invalid_socket);
    known = s;
    blocking_listener.compare_exchange_strong(known, invalid_socket);
    closesocket(as_socket(s));
}

int sock_recv_now(socket_handle s, char* buf, int len)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(s), &readable);
    timeval now{0, 0};
    int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == 0)
        return sock_recv_nothing_yet;
    if (ready < 0)
        return sock_recv_failed;
    int n = received(static_cast<SOCKET>(s), recv(static_cast<SOCKET>(s), buf, len, 0));
    if (n >= 0)
        return n;
    return WSAGetLastError() == WSAEWOULDBLOCK ? sock_recv_nothing_yet : sock_recv_failed;
}

// The set's sockets in one array for WSAPoll, the wake's own socket first. The wake is a UDP socket
// on the loopback address connected to itself: a datagram sent to it makes it readable.
struct socket_set {
    WSAPOLLFD* polled;  // [0] the wake socket, then the set's sockets
    void** tags;        // tags[i] goes with polled[i]; tags[0] is unused
    int count;          // entries in use, the wake's included
    int capacity;
};

namespace {
// Makes room for one more entry: 0, or -1 when none can be had.
int make_room(socket_set* set)
{
    if (set->count < set->capacity)
        return 0;
    int capacity = set->capacity * 2;
    auto* polled = static_cast<WSAPOLLFD*>(std::realloc(set->polled, sizeof(WSAPOLLFD) * capacity));
    if (polled == nullptr)
        return -1;
    set->polled = polled;
    auto* tags = static_cast<void**>(std::realloc(set->tags, sizeof(void*) * capacity));
    if (tags == nullptr)
        return -1;
    set->tags = tags;
    set->capacity = capacity;
    return 0;
}

// A UDP socket on the loopback address that sends to itself, not blocking, whose wake has been seen
// to work: the socket, or INVALID_SOCKET.
SOCKET open_wake_socket()
{
    SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (w == INVALID_SOCKET)
        return w;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    u_long on = 1;
    if (bind(w, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0
        || getsockname(w, reinterpret_cast<sockaddr*>(&sa), &len) != 0
        || connect(w, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0
        || ioctlsocket(w, FIONBIO, &on) != 0) {
        closesocket(w);
        return INVALID_SOCKET;
    }
    // One wake is sent and taken at once, so that a set whose wake does not work is never used.
    char one = 1;
    WSAPOLLFD p;
    p.fd = w;
    p.events = POLLRDNORM;
    p.revents = 0;
    if (send(w, &one, 1, 0) != 1 || WSAPoll(&p, 1, 5000) != 1 || recv(w, &one, 1, 0) != 1) {
        closesocket(w);
        return INVALID_SOCKET;
    }
    return w;
}
} // namespace

socket_set* sock_set_open()
{
    constexpr int first_capacity = 64;
    auto* set = static_cast<socket_set*>(std::malloc(sizeof(socket_set)));
    if (set == nullptr)
        return nullptr;
    set->polled = static_cast<WSAPOLLFD*>(std::malloc(sizeof(WSAPOLLFD) * first_capacity));
    set->tags = static_cast<void**>(std::malloc(sizeof(void*) * first_capacity));
    set->count = 0;
    set->capacity = first_capacity;
    SOCKET wake = set->polled != nullptr && set->tags != nullptr ? open_wake_socket() : INVALID_SOCKET;
    if (wake == INVALID_SOCKET) {
        sock_set_close(set);
        return nullptr;
    }
    set->polled[0].fd = wake;
    set->polled[0].events = POLLRDNORM;
    set->tags[0] = nullptr;
    set->count = 1;
    return set;
}

void sock_set_close(socket_set* set)
{
    if (set->count > 0)
        closesocket(set->polled[0].fd);
    std::free(set->polled);
    std::free(set->tags);
    std::free(set);
}

bool sock_set_add(socket_set* set, socket_handle s, void* tag)
{
    if (make_room(set) != 0)
        return false;
    set->polled[set->count].fd = as_socket(s);
    set->polled[set->count].events = POLLRDNORM;
    set->polled[set->count].revents = 0;
    set->tags[set->count] = tag;
    set->count++;
    return true;
}

void sock_set_remove(socket_set* set, socket_handle s)
{
    // The one to go takes the last entry's place: the order means nothing to the wait.
    for (int i = set->count - 1; i > 0; i--) {
        if (set->polled[i].fd != as_socket(s))
            continue;
        set->count--;
        set->polled[i] = set->polled[set->count];
        set->tags[i] = set->tags[set->count];
        return;
    }
}

void sock_set_wake(socket_set* set)
{
    // A full buffer means a wake is waiting already.
    char one = 1;
    send(set->polled[0].fd, &one, 1, 0);
}

int sock_set_wait(socket_set* set, int timeout_ms, void** tags, int max)
{
    int ready = WSAPoll(set->polled, static_cast<ULONG>(set->count), timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0)
        return sock_wait_failed;
    int found = 0;
    if (set->polled[0].revents != 0) {
        char drop[64];
        while (recv(set->polled[0].fd, drop, sizeof drop, 0) > 0) {
        }
        ready--;
    }
    for (int i = 1; i < set->count && ready > 0 && found < max; i++) {
        if (set->polled[i].revents == 0)
            continue;
        tags[found++] = set->tags[i];
        ready--;
    }
    return found;
}
