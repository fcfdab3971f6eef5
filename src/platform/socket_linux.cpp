#include "platform/socket.h"

#include "platform/bounded.h"
#include "platform/clock.h"
#include "platform/timeouts.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {
// The first part of a wait for the peer, not told to the hooks (see wait_for).
constexpr int short_wait_ms = 2;
// The bytes an accepted socket queues beyond what it has sent (see sock_listen): room to send comes
// back once the peer has taken half of them.
constexpr int unsent_bound = 128 * 1024;
// The most one sendfile call is given. A 1 GiB download on loopback, with the socket uncorked, ran at
// 2 100 MB/s sent in calls of up to 1 GiB, 2 900 in pieces of 64 KiB, 3 200 of 1 MiB and 4 100 of
// 256 KiB, at half the server's CPU time per byte; corked, at 2 100 whatever the pieces.
constexpr std::int64_t send_file_piece = 256 * 1024;
// How long sock_accept waits for a connection on the listening socket (sock_set_accept_wait).
int accept_wait_ms = 0;
// The accept waits: epoll instances made by sock_set_accept_wait, each watching the listening
// socket with EPOLLEXCLUSIVE, so that a connection wakes the waiter of one instance, not every
// thread that waits (a poll on the socket wakes them all, and all but one find the connection taken:
// with a thread per core waiting, each connection cost as many wake-ups). A thread takes a free
// instance for its wait, the lowest first: the system tries the instances in the order they were
// made, so the low ones' waiters are woken first and stay warm. Bit i of `free_accept_waits` set:
// instance i is free. A wait that finds none free polls the socket, as every wait did before.
constexpr int max_accept_waits = 64; // the bits of free_accept_waits
int accept_waits[max_accept_waits];
std::atomic<std::uint64_t> free_accept_waits{0};

// Whether the system wakes one waiter per connection without losing a wake-up; it is relied on from
// Linux 5.10 on. In older kernels a woken waiter could stay in its instance's queue until it ran, and
// the wake-up of a second connection of the same moment could stop at it, leaving a thread that still
// waited asleep: there every wait polls.
bool wakes_one_at_a_time()
{
    utsname name;
    int major = 0;
    int minor = 0;
    if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2)
        return false;
    return major > 5 || (major == 5 && minor >= 10);
}
sock_wait_hooks hooks = {nullptr, nullptr};
// The listening socket of sock_set_accept_wait, -1 when none: a connection waiting on it ends the
// first moment of a wait for the peer (see wait_for).
std::atomic<int> watched_listener{-1};

// Waits at most timeout_ms (-1: without a bound) for `events` on fd: >0 when ready (or failed, which the
// next call then reports), 0 after the timeout or an interruption, -1 on failure.
int wait_for(int fd, short events, std::int64_t timeout_ms)
{
    pollfd p[2];
    p[0].fd = fd;
    p[0].events = events;
    p[0].revents = 0;
    p[1].fd = watched_listener.load(std::memory_order_relaxed);
    p[1].events = POLLIN;
    p[1].revents = 0;
    // The listening socket is watched only where the hooks count the wait.
    nfds_t watched = p[1].fd >= 0 && hooks.before_wait != nullptr ? 2 : 1;
    int wait_ms = timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
    // A peer on a near network answers within a moment (a client sends its request just after its
    // connection is accepted): so short a wait is not told to the hooks, whose counting would call
    // another thread for many requests. A longer one is, and so is one during which a connection
    // comes to be accepted: it is told at once, so that the thread gives its place up for that
    // connection rather than have it wait out the moment (in a burst of slow clients, each would
    // otherwise hold a place for the whole moment, and the accepts would keep pace with the moments).
    int first_ms = wait_ms >= 0 && wait_ms < short_wait_ms ? wait_ms : short_wait_ms;
    int n = poll(p, watched, first_ms);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (p[0].revents != 0)
        return 1;
    if (wait_ms == 0)
        return 0;
    if (wait_ms > 0 && n == 0)
        wait_ms = wait_ms - first_ms > 0 ? wait_ms - first_ms : 0;
    if (hooks.before_wait != nullptr)
        hooks.before_wait(n > 0);
    n = poll(p, 1, wait_ms);
    if (hooks.after_wait != nullptr)
        hooks.after_wait();
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    return n;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits for room to send on fd after a send found none. *give_up is when the wait that began after the
// last progress ends (-1: it begins now). 0 when there may be room; -1 once stall_ms have passed
// without it, or on failure. No send is tried once the time is up: the system may take some more bytes
// after a while without having reported room, even for a peer that reads nothing, and each such
// take would start the wait anew.
int wait_for_room(int fd, std::int64_t* give_up, int stall_ms)
{
    std::int64_t now = clock_monotonic_ms();
    if (*give_up < 0)
        *give_up = now + stall_ms;
    if (now >= *give_up)
        return -1;
    int ready = wait_for(fd, POLLOUT, *give_up - now);
    if (ready < 0 || (ready == 0 && clock_monotonic_ms() >= *give_up))
        return -1;
    return 0;
}
} // namespace

int sock_startup() { return 0; }

void sock_cleanup() {}

int sock_last_error() { return errno; }

std::uint32_t sock_parse_address(const char* text)
{
    return inet_addr(text);
}

void sock_format_address(std::uint32_t addr, char* out, std::size_t size)
{
    // By hand rather than through inet_ntop, which formats each of the four numbers with printf: the
    // text is made for every connection.
    unsigned char bytes[4]; // in network order, as the text shows them
    std::memcpy(bytes, &addr, sizeof bytes);
    char text[16]; /* "255.255.255.255" + NUL */
    text[0] = '\0';
    for (int i = 0; i < 4; i++) {
        append_decimal(text, bytes[i], sizeof text);
        if (i < 3)
            append_bounded(text, ".", sizeof text);
    }
    // As inet_ntop: nothing but an empty text when the whole does not fit.
    std::size_t length = bounded_length(text, sizeof text) + 1;
    if (length <= size)
        std::memcpy(out, text, length);
    else if (size > 0)
        out[0] = '\0';
}

std::uint16_t sock_swap16(std::uint16_t value) { return htons(value); }

socket_handle sock_open_stream()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? invalid_socket : s;
}

void sock_claim_port(socket_handle s)
{
    // SO_EXCLUSIVEADDRUSE's part is Linux's own rule, so only the restart needs asking for.
    int one = 1;
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void sock_set_nodelay(socket_handle s)
{
    int one = 1;
    setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void sock_set_tail_with_close(socket_handle s)
{
    // TCP_CORK holds a segment that is not full until more bytes fill it or the sending side ends,
    // whose end of the stream then leaves in the same segment; accepted sockets take it over from
    // the listening one. The peer of a one-request connection is then woken once for the end of the
    // response and the end of the stream together, rather than once for each.
    int one = 1;
    setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
}

bool sock_bind(socket_handle s, std::uint32_t addr, std::uint16_t port_net)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = port_net;
    sa.sin_addr.s_addr = addr;
    return bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool sock_listen(socket_handle s)
{
    // A send that waits for room waits for POLLOUT, which the system reports only once a third of
    // the send buffer is free, and the buffer grows to megabytes on a fast connection: a peer that
    // reads slowly but steadily could take what a whole send-stall bound allows without that third
    // coming free, and see its connection ended as stalled. With a bound on the bytes queued and not
    // yet sent, room is reported once the peer has taken half of those, so every wait for room ends
    // with the peer's progress. The accepted sockets take it over; the result is not examined.
    int unsent = unsent_bound;
    setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    return listen(static_cast<int>(s), SOMAXCONN) == 0;
}

sock_wait_result sock_wait_readable(socket_handle s, int timeout_ms)
{
    pollfd p;
    p.fd = static_cast<int>(s);
    p.events = POLLIN;
    p.revents = 0;
    int n = poll(&p, 1, timeout_ms);
    return n < 0 ? sock_wait_failed : (n == 0 ? sock_wait_timed_out : sock_wait_ready);
}

bool sock_set_nonblocking(socket_handle s)
{
    int flags = fcntl(static_cast<int>(s), F_GETFL);
    return flags >= 0 && fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) == 0;
}

int sock_threads_per_core() { return 1; }

bool sock_set_accept_wait(socket_handle s, int wait_ms, int waiters)
{
    // The listening socket does not block: a thread waits for a connection, bounded, and then takes
    // it; those that find it taken wait again. A thread blocked in accept itself would hold a
    // descriptor number reserved for the whole wait, and with a thread per core waiting, a process
    // short of descriptors could open no file. The wait instances are made here, once: a wait holds
    // no descriptor of its own.
    int count = waiters < max_accept_waits ? waiters : max_accept_waits;
    if (!wakes_one_at_a_time())
        count = 0;
    std::uint64_t made = 0;
    for (int i = 0; i < count; i++) {
        int e = epoll_create1(EPOLL_CLOEXEC);
        if (e < 0)
            break;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (epoll_ctl(e, EPOLL_CTL_ADD, static_cast<int>(s), &event) != 0) {
            close(e);
            break;
        }
        accept_waits[i] = e;
        made |= std::uint64_t{1} << i;
    }
    free_accept_waits.store(made);
    accept_wait_ms = wait_ms;
    watched_listener.store(static_cast<int>(s));
    return sock_set_nonblocking(s);
}

void sock_end_accept_wait(socket_handle)
{
    // A wait that still watches the socket sees it closed (or its number taken again) as a connection
    // come, which only tells that wait to the hooks at once.
    watched_listener.store(-1);
    // An instance still taken belongs to a wait that has outlived the stop: it is left to it.
    std::uint64_t free = free_accept_waits.exchange(0);
    for (int i = 0; i < max_accept_waits; i++)
        if ((free & (std::uint64_t{1} << i)) != 0)
            close(accept_waits[i]);
}

void sock_set_wait_hooks(const sock_wait_hooks* given)
{
    hooks = *given;
}

void sock_stop_accepting(socket_handle s)
{
    // Shutting a listening socket's receiving side closes its queue and wakes every poll on it; the
    // accepts that follow fail.
    shutdown(static_cast<int>(s), SHUT_RD);
}

namespace {
// Waits at most accept_wait_ms for a connection on the listening socket s, in a free accept wait
// instance when there is one: whether the wait did not fail.
bool wait_for_connection(socket_handle s)
{
    std::uint64_t free = free_accept_waits.load();
    int taken = -1;
    while (free != 0) {
        int i = __builtin_ctzll(free);
        std::uint64_t bit = std::uint64_t{1} << i;
        if (free_accept_waits.compare_exchange_weak(free, free & ~bit)) {
            taken = i;
            break;
        }
    }
    if (taken < 0)
        return sock_wait_readable(s, accept_wait_ms) != sock_wait_failed;
    epoll_event event;
    int n = epoll_wait(accept_waits[taken], &event, 1, accept_wait_ms);
    free_accept_waits.fetch_or(std::uint64_t{1} << taken);
    return n >= 0 || errno == EINTR;
}
} // namespace

socket_handle sock_accept(socket_handle s, std::uint32_t* peer_addr, std::uint16_t* peer_port)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    int c = accept4(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0 && errno == EAGAIN && accept_wait_ms > 0 && wait_for_connection(s)) {
        len = sizeof sa;
        c = accept4(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    }
    if (c < 0)
        return invalid_socket;
    *peer_addr = sa.sin_addr.s_addr;
    *peer_port = sa.sin_port;
    return c;
}

accept_failure sock_classify_accept_error(int error)
{
    switch (error) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
        return accept_connection_lost;
    case EAGAIN:
        return accept_none_waiting;
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return accept_shortage;
    default:
        return accept_fatal;
    }
}

int sock_recv(socket_handle s, char* buf, int len)
{
    int fd = static_cast<int>(s);
    for (;;) {
        ssize_t n = recv(fd, buf, static_cast<size_t>(len), 0);
        if (n >= 0)
            return static_cast<int>(n);
        if (would_block(errno)) {
            if (wait_for(fd, POLLIN, -1) < 0)
                return sock_recv_failed;
        } else if (errno != EINTR) {
            return sock_recv_failed;
        }
    }
}

int sock_recv_until(socket_handle s, char* buf, int len, std::int64_t deadline_ms)
{
    int fd = static_cast<int>(s);
    for (;;) {
        // The deadline is looked at before every receive, so that input that keeps coming is bounded too.
        std::int64_t left = deadline_ms - clock_monotonic_ms();
        if (left <= 0)
            return sock_recv_past_deadline;
        ssize_t n = recv(fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (would_block(errno)) {
            if (wait_for(fd, POLLIN, left) < 0)
                return sock_recv_failed;
        } else if (errno != EINTR) {
            return sock_recv_failed;
        }
    }
}

int sock_send_bounded(socket_handle s, const char* buf, int len, int stall_ms)
{
    int fd = static_cast<int>(s);
    int sent = 0;
    // When the wait for room that began after the last progress gives up; none while bytes go.
    std::int64_t give_up = -1;
    while (sent < len) {
        ssize_t n = send(fd, buf + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<int>(n);
            give_up = -1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !would_block(errno))
            return sock_send_failed;
        if (wait_for_room(fd, &give_up, stall_ms) != 0)
            return sock_send_failed;
    }
    return sent;
}

first_input sock_first_input(socket_handle s, socket_handle listening, int wait_us, char* buf, int len, int* got)
{
    // Under load the request has come by the accept: a receive takes it in one call, where a poll
    // would be one more before the reader's receive.
    *got = 0;
    int n = sock_recv_now(s, buf, len);
    if (n != sock_recv_nothing_yet) {
        // The end of the stream is left for the reader's own receive, which finds it again.
        *got = n;
        return first_input_came;
    }
    pollfd p;
    p.fd = static_cast<int>(s);
    p.events = POLLIN;
    p.revents = 0;
    timespec wait;
    wait.tv_sec = wait_us / 1000000;
    wait.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000L;
    if (ppoll(&p, 1, &wait, nullptr) != 0)
        return first_input_came;
    return sock_wait_readable(listening, 0) == sock_wait_ready ? first_input_other_connection : first_input_none;
}

int sock_send_now(socket_handle s, const char* buf, int len)
{
    ssize_t n;
    do
        n = send(static_cast<int>(s), buf, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n < 0 ? static_cast<int>(sock_send_failed) : static_cast<int>(n);
}

int sock_send(socket_handle s, const char* buf, int len)
{
    return sock_send_bounded(s, buf, len, send_stall_ms);
}

std::int64_t sock_send_file_bounded(socket_handle s, disk_file file, std::int64_t offset, std::int64_t count,
                                    int stall_ms)
{
    int sock_fd = static_cast<int>(s);
    int fd = static_cast<int>(file.value);
    off_t pos = static_cast<off_t>(offset);
    std::int64_t sent = 0;
    std::int64_t give_up = -1;
    // The cork that lets a short answer's end leave with the end of the stream (see
    // sock_set_tail_with_close) halves the rate of a body of many pieces, whose own end is no matter:
    // such a body goes uncorked once its first piece has joined the head.
    bool uncork_after_piece = count > send_file_piece;
    while (sent < count) {
        std::int64_t want = count - sent;
        auto chunk = static_cast<size_t>(want < send_file_piece ? want : send_file_piece);
        ssize_t n = sendfile(sock_fd, fd, &pos, chunk);
        if (n > 0) {
            sent += n;
            give_up = -1;
            if (uncork_after_piece) {
                int off = 0;
                setsockopt(sock_fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
                uncork_after_piece = false;
            }
            continue;
        }
        if (n == 0)
            break; // the end of the file
        if (errno == EINTR)
            continue;
        if (sent == 0 && (errno == EINVAL || errno == ENOSYS))
            return sock_send_file_unavailable;
        if (!would_block(errno))
            break;
        // The socket does not block, so the wait for room is here, within its bound.
        if (wait_for_room(sock_fd, &give_up, stall_ms) != 0)
            break;
    }
    return sent;
}

std::int64_t sock_send_file(socket_handle s, disk_file file, std::int64_t offset, std::int64_t count)
{
    return sock_send_file_bounded(s, file, offset, count, send_stall_ms);
}

void sock_shutdown_send(socket_handle s)
{
    shutdown(static_cast<int>(s), SHUT_WR);
}

void sock_close(socket_handle s)
{
    close(static_cast<int>(s));
}

int sock_recv_now(socket_handle s, char* buf, int len)
{
    for (;;) {
        ssize_t n = recv(static_cast<int>(s), buf, static_cast<size_t>(len), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<int>(n);
        if (would_block(errno))
            return sock_recv_nothing_yet;
        if (errno != EINTR)
            return sock_recv_failed;
    }
}

struct socket_set {
    int epoll_fd;
    int wake_fd; // an eventfd in the set, reported under the set's own address
};

socket_set* sock_set_open()
{
    auto* set = static_cast<socket_set*>(std::malloc(sizeof(socket_set)));
    if (set == nullptr)
        return nullptr;
    set->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    set->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = set;
    if (set->epoll_fd < 0 || set->wake_fd < 0
        || epoll_ctl(set->epoll_fd, EPOLL_CTL_ADD, set->wake_fd, &event) != 0) {
        sock_set_close(set);
        return nullptr;
    }
    return set;
}

void sock_set_close(socket_set* set)
{
    if (set->epoll_fd >= 0)
        close(set->epoll_fd);
    if (set->wake_fd >= 0)
        close(set->wake_fd);
    std::free(set);
}

bool sock_set_add(socket_set* set, socket_handle s, void* tag)
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.ptr = tag;
    return epoll_ctl(set->epoll_fd, EPOLL_CTL_ADD, static_cast<int>(s), &event) == 0;
}

void sock_set_remove(socket_set* set, socket_handle s)
{
    epoll_ctl(set->epoll_fd, EPOLL_CTL_DEL, static_cast<int>(s), nullptr);
}

void sock_set_wake(socket_set* set)
{
    std::uint64_t one = 1;
    // A full counter means a wake is waiting already.
    ssize_t written = write(set->wake_fd, &one, sizeof one);
    (void)written;
}

int sock_set_wait(socket_set* set, int timeout_ms, void** tags, int max)
{
    constexpr int batch = 64;
    epoll_event events[batch];
    int n = epoll_wait(set->epoll_fd, events, max < batch ? max : batch, timeout_ms);
    if (n < 0)
        return errno == EINTR ? 0 : static_cast<int>(sock_wait_failed);
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (events[i].data.ptr == set) {
            std::uint64_t wakes;
            ssize_t taken = read(set->wake_fd, &wakes, sizeof wakes);
            (void)taken;
            continue;
        }
        tags[count++] = events[i].data.ptr;
    }
    return count;
}
