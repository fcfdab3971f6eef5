#include "net/listener.h"

#include "http/response.h"
#include "net/closer.h"
#include "net/connection.h"
#include "net/dispatcher.h"
#include "net/refusal_report.h"
#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/lock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "base/log.h"
#include "base/settings.h"
#include "platform/timeouts.h"

#include <atomic>
#include <cstdlib>

// Connections are accepted by the threads that serve them: a thread waits in accept, serves the
// connection it gets on its own stack, and comes back to accept. The one exception is a burst of idle
// connections: the thread that was alone in accept, whose peer sends nothing for a moment while another
// connection waits, starts a thread for it and accepts on.
// What keeps every core busy without more runnable threads than cores is a count, like an I/O
// completion port's concurrency value: `running` counts the serving threads that hold a place, those
// waiting in accept and those at work. It is kept at the number of cores:
//   - a thread that takes a connection while no other waits in accept, and the count has room, calls
//     another thread (a parked one, else a new one) to wait in accept in its place;
//   - a thread that must wait for its peer beyond a moment (a request not yet come, a send without
//     room) leaves the count, calling another thread to accept when none waits, and comes back into
//     it when the wait ends, even beyond the number of cores;
//   - a thread that has served its connection goes back to accept only while the count is within
//     the number of cores; above it, it leaves and parks (the thread layer ends it after its park
//     time when nobody calls it).
// So a connection never waits for another (a thread that waits for its peer holds only itself), the
// number of connections has no bound, and under load the cores run as many threads as they are. The
// listener's own thread watches: the run flag, a second without accepts (the memory of ended threads
// goes back), and the rare case that every thread holding a place waits somewhere the socket layer
// cannot tell (then it calls one more thread to accept).

namespace {
constexpr std::uint32_t address_none = 0xFFFFFFFFu;
// How long the loop rests after the system ran short of descriptors or memory.
constexpr int shortage_pause_ms = 50;
// How long one wait in accept lasts before the thread looks at the run flag again.
constexpr int accept_wait_ms = 1000;
// How long the thread that was alone in accept waits for the first bytes of a request before it looks
// whether another connection waits: a near client sends its request a moment after the accept (tens of
// microseconds on loopback), an idle one not at all.
constexpr int first_bytes_us = 200;
// The listener's thread looks at the accepting threads this often.
constexpr int watch_ms = 100;
// How long the listener's thread waits at a stop for the accepting threads to have left accept.
constexpr int stop_wait_ms = 3000;

socket_handle listening = invalid_socket;
int places = 1;                                 // the number of cores (times sock_threads_per_core)
std::atomic<int> running{0};                    // threads holding a place
std::atomic<int> accepting{0};                  // threads waiting in accept
std::atomic<long> accepted{0};                  // connections taken, for the watch
std::atomic<int> unoccupied{0};                 // threads in the accepting routine serving no connection
std::atomic<bool> accept_failed{false};         // accept failed for good: the listener ends with -1
thread_local bool holds_place = false;          // this thread counts in `running`

program_lock refusal_lock;
refusal_report refusals;

// Closes `s` when it is a socket: the listener's failed end, -1.
int close_and_fail(socket_handle s)
{
    if (s != invalid_socket)
        sock_close(s);
    return -1;
}

// Writes the line of the refusals counted, when there are any.
void tell_refusals(long count)
{
    if (count > 0)
        log_error("No thread could be started for %ld connection(s): each was answered 503 and closed", count);
}

// Answers 503 on a connection that gets no thread, and closes it. The send takes what the system takes
// at once: no thread waits on such a peer. Input that has already come is read first, so that the
// close sends the end of the stream after the answer rather than a reset that could destroy it.
void refuse(socket_handle client)
{
    char unserved[1024]; /* the head (under 200 bytes) and the page (under 400 bytes) */
    int length = build_unserved_answer(unserved, sizeof unserved);
    sock_send_now(client, unserved, length);
    sock_shutdown_send(client);
    char sink[2048];
    for (int i = 0; i < 4 && sock_recv_now(client, sink, sizeof sink) > 0; i++) {
    }
    sock_close(client);
    long count;
    {
        system_lock_held held(&refusal_lock.lock);
        count = refusal_noted(&refusals, clock_monotonic_ms());
    }
    tell_refusals(count);
}

void accepting_routine(void* arg);
// What the routine is given when it is to take one connection beyond the count.
int extra_acceptor = 1;

// Calls a thread (a parked one, else a new one) to hold a place and accept: false when none could be
// started.
// An extra one (the watch's) takes its first connection whatever the count says.
bool call_acceptor(bool extra = false)
{
    running.fetch_add(1);
    unoccupied.fetch_add(1);
    if (thread_start(accepting_routine, extra ? &extra_acceptor : nullptr) == 0)
        return true;
    unoccupied.fetch_sub(1);
    running.fetch_sub(1);
    return false;
}

// Socket-layer hooks around a wait for the peer: the thread leaves the count while it waits. Its
// place goes to another thread that accepts when none waits in accept, or when connections wait to
// be accepted (a burst): then up to a place per core accept at once, each starting the thread that
// follows it, rather than one alone.
void leave_for_wait(bool connection_waits)
{
    if (!holds_place)
        return;
    int still_running = running.fetch_sub(1) - 1;
    if (!server_running.load())
        return;
    if (accepting.load() == 0 || (connection_waits && still_running < places))
        call_acceptor();
}

void back_from_wait()
{
    if (holds_place)
        running.fetch_add(1);
}

// A new record for the connection `client`, or nullptr when none can be had.
connection* new_connection(socket_handle client, std::uint32_t peer_addr, std::uint16_t peer_port)
{
    auto* conn = static_cast<connection*>(std::malloc(sizeof(connection)));
    if (conn == nullptr)
        return nullptr;
    conn->sock = client;
    conn->peer_addr = peer_addr;
    conn->peer_port = peer_port;
    // The head's time counts from the accept, in total: a client that trickles its head gains nothing.
    conn->head_deadline_ms = clock_monotonic_ms() + head_timeout_ms;
    connection_reset_reader(conn);
    return conn;
}

// Takes the connection `client` just accepted by this thread, which was the last one waiting in accept
// (`alone`) or not. Served here, another thread being called to accept when this one was alone and
// the count has room; but when this thread was alone in accept, the peer has sent nothing within
// first_bytes_us and another connection waits to be accepted (a burst of idle connections), the
// connection gets a thread of its own and this one goes on accepting, so that such a burst is taken
// as fast as one thread can start threads. 503 when no record or thread can be had for it. True
// when it was served here.
bool take(socket_handle client, std::uint32_t peer_addr, std::uint16_t peer_port, bool alone)
{
    connection* conn = new_connection(client, peer_addr, peer_port);
    if (conn == nullptr) {
        refuse(client);
        return false;
    }
    if (alone && connection_first_input(conn, listening, first_bytes_us) == first_input_other_connection) {
        if (thread_start(connection_thread, conn) != 0) {
            std::free(conn);
            refuse(client);
        }
        return false;
    }
    if (alone && running.load() < places && !call_acceptor()) {
        std::free(conn);
        refuse(client);
        return false;
    }
    unoccupied.fetch_sub(1);
    connection_thread(conn);
    unoccupied.fetch_add(1);
    return true;
}

// Accepts and serves connections while the count leaves this thread a place and the server runs; the
// place was taken for it by whoever called it.
void accepting_routine(void* arg)
{
    holds_place = true;
    bool beyond_count = arg == &extra_acceptor;
    while (server_running.load()) {
        if (running.load() > places && !beyond_count)
            break;
        beyond_count = false;
        std::uint32_t peer_addr = 0;
        std::uint16_t peer_port = 0;
        accepting.fetch_add(1);
        socket_handle client = sock_accept(listening, &peer_addr, &peer_port);
        int error = client == invalid_socket ? sock_last_error() : 0;
        int still_accepting = accepting.fetch_sub(1) - 1;
        if (client == invalid_socket) {
            // At a stop the waits are ended on purpose: their failures are no error.
            if (!server_running.load())
                break;
            accept_failure kind = sock_classify_accept_error(error);
            if (kind == accept_none_waiting)
                continue;
            if (kind == accept_fatal) {
                // Once the server stops, the socket may be closed under a last wait.
                if (server_running.load() && !accept_failed.exchange(true))
                    log_critical("accept() error %d: %s", error, system_error_text(error).text);
                break;
            }
            log_error("accept() error %d", error);
            if (kind == accept_shortage)
                thread_sleep_ms(shortage_pause_ms);
            continue;
        }
        accepted.fetch_add(1);
        take(client, peer_addr, peer_port, still_accepting == 0);
    }
    holds_place = false;
    running.fetch_sub(1);
    unoccupied.fetch_sub(1);
}
} // namespace

int run_listener(const char* interface_addr, unsigned short port)
{
    std::uint32_t addr = 0;
    if (interface_addr != nullptr) {
        addr = sock_parse_address(interface_addr);
        if (addr == address_none) {
            log_critical("Interface address \"%s\" is not valid.\n", interface_addr);
            return close_and_fail(invalid_socket);
        }
    }
    socket_handle s = sock_open_stream();
    if (s != invalid_socket) {
        sock_claim_port(s);
        sock_set_nodelay(s);
        sock_set_tail_with_close(s);
    }
    if (s == invalid_socket) {
        int error = sock_last_error();
        log_critical("socket() failed with error %d: %s", error, system_error_text(error).text);
        return close_and_fail(invalid_socket);
    }
    if (!sock_bind(s, addr, sock_swap16(port))) {
        int error = sock_last_error();
        log_critical("bind() failed with error %d: %s", error, system_error_text(error).text);
        return close_and_fail(s);
    }
    if (!sock_listen(s)) {
        int error = sock_last_error();
        log_critical("listen() failed with error %d: %s", error, system_error_text(error).text);
        return close_and_fail(s);
    }
    // The closer runs from the start, before the line that tells the port is open, so that what the
    // server holds at rest does not depend on which requests came; where there is none, each
    // connection waits out its own close. The accept waits (a descriptor each on Linux, one per
    // core) are made before that line too: once it is written, the server holds every descriptor it
    // keeps at rest, however late this thread runs after it.
    closer_start();
    listening = s;
    places = thread_core_count() * sock_threads_per_core();
    sock_set_accept_wait(listening, accept_wait_ms, places);
    log_message("--- Listening on port %d ---", static_cast<int>(port));

    refusal_report_init(&refusals);
    const sock_wait_hooks hooks = {leave_for_wait, back_from_wait};
    sock_set_wait_hooks(&hooks);
    // As many threads as cores wait in accept from the start, which is also what stays at rest. A
    // server that cannot start even one still answers: the listener's own thread accepts and refuses.
    bool started = false;
    for (int i = 0; i < places; i++)
        started = call_acceptor() || started;
    long accepted_at_last_watch = accepted.load();
    long accepted_at_last_second = accepted_at_last_watch;
    int watches = 0;
    while (server_running.load() && !accept_failed.load()) {
        if (!started) {
            std::uint32_t peer_addr = 0;
            std::uint16_t peer_port = 0;
            // The wait is bounded here, where the accept may block without one, so that the loop
            // sees the run flag.
            socket_handle client = sock_wait_readable(listening, accept_wait_ms) == sock_wait_ready
                                       ? sock_accept(listening, &peer_addr, &peer_port)
                                       : invalid_socket;
            if (client != invalid_socket)
                refuse(client);
            started = call_acceptor();
            continue;
        }
        thread_sleep_ms(watch_ms);
        long now_accepted = accepted.load();
        // Nobody waits in accept and nothing was taken for a while: every thread holding a place
        // waits where the socket layer cannot tell. One more comes to accept.
        if (accepting.load() == 0 && now_accepted == accepted_at_last_watch && server_running.load())
            call_acceptor(true);
        accepted_at_last_watch = now_accepted;
        if (++watches * watch_ms >= 1000) {
            watches = 0;
            long count;
            {
                system_lock_held held(&refusal_lock.lock);
                count = refusal_due(&refusals, clock_monotonic_ms());
            }
            tell_refusals(count);
            // A quiet second: the memory of threads that have ended goes back to the system.
            if (now_accepted == accepted_at_last_second)
                thread_release_ended();
            accepted_at_last_second = now_accepted;
        }
    }
    bool failed = accept_failed.load();
    server_running.store(0);
    sock_stop_accepting(listening);
    // The accepting threads see the flag as their wait in accept ends and leave the routine;
    // those serving a connection are not waited for. A thread that has left its routine parks a
    // moment later, and the thread layer wakes every parked thread to end and waits for it.
    for (int waited = 0; unoccupied.load() > 0 && waited < stop_wait_ms; waited += 10)
        thread_sleep_ms(10);
    thread_sleep_ms(10);
    sock_end_accept_wait(listening);
    sock_close(listening);
    listening = invalid_socket;
    {
        system_lock_held held(&refusal_lock.lock);
        tell_refusals(refusal_due(&refusals, clock_monotonic_ms() + refusal_gap_ms));
    }
    thread_end_parked();
    return failed ? -1 : 0;
}
