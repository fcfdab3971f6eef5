#include "net/listener.h"

#include "net/closer.h"
#include "net/connection.h"
#include "net/dispatcher.h"
#include "net/refusal_report.h"
#include "net/socket.h"
#include "net/timeouts.h"
#include "http/response.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "shell/log.h"
#include "shell/settings.h"

#include <cstdlib>

namespace {
constexpr std::uint32_t address_none = 0xFFFFFFFFu;
// How long the loop rests after the system ran short of descriptors or memory.
constexpr int shortage_pause_ms = 50;
// Connections taken from the queue in one round, between two looks at the run flag.
constexpr int accept_round = 64;

// Closes `s` when it is a socket and releases the socket library: the listener's failed end, -1.
int close_and_release(socket_handle s)
{
    if (s != invalid_socket)
        sock_close(s);
    sock_cleanup();
    return -1;
}

refusal_report refusals;

// Writes the line of the refusals counted, when there are any.
void tell_refusals(long count)
{
    if (count > 0)
        log_error("No thread could be started for %ld connection(s): each was answered 503 and closed", count);
}

// Answers 503 on a connection that gets no thread, and closes it. The send takes what the system takes
// at once: the listener never waits on a peer. Input that has already come is read first, so that the
// close sends the end of the stream after the answer rather than a reset that could destroy it.
void refuse(socket_handle client)
{
    char answer[1024]; /* the head (under 200 bytes) and the page (under 400 bytes) */
    int length = build_unserved_answer(answer, sizeof answer);
    sock_send_now(client, answer, length);
    sock_shutdown_send(client);
    char sink[2048];
    for (int i = 0; i < 4 && sock_recv_now(client, sink, sizeof sink) > 0; i++) {
    }
    sock_close(client);
    tell_refusals(refusal_noted(&refusals, clock_monotonic_ms()));
}

// Gives an accepted socket its record and thread; answers 503 and closes it when either cannot be had.
void hand_over(socket_handle client, std::uint32_t peer_addr, std::uint16_t peer_port)
{
    auto* conn = static_cast<connection*>(std::malloc(sizeof(connection)));
    if (conn == nullptr) {
        refuse(client);
        return;
    }
    conn->sock = client;
    conn->peer_addr = peer_addr;
    conn->peer_port = peer_port;
    conn->log_info[0] = '\0';
    // The head's time counts from the accept, in total: a client that trickles its head gains nothing.
    conn->head_deadline_ms = clock_monotonic_ms() + head_timeout_ms;
    if (thread_start(connection_thread, conn) != 0) {
        std::free(conn);
        refuse(client);
    }
}
} // namespace

int run_listener(const char* interface_addr, unsigned short port)
{
    int rc = sock_startup();
    if (rc != 0) {
        log_critical("WSAStartup failed with error %d", rc);
        return close_and_release(invalid_socket);
    }
    std::uint32_t addr = 0;
    if (interface_addr != nullptr) {
        addr = sock_parse_address(interface_addr);
        if (addr == address_none) {
            log_critical("Interface address \"%s\" is not valid.\n", interface_addr);
            return close_and_release(invalid_socket);
        }
    }
    socket_handle listening = sock_open_stream();
    if (listening != invalid_socket) {
        sock_claim_port(listening);
        sock_set_nodelay(listening);
    }
    if (listening == invalid_socket) {
        log_critical("socket() failed with error %d", sock_last_error());
        return close_and_release(invalid_socket);
    }
    if (sock_bind(listening, addr, sock_swap16(port)) != 0) {
        log_critical("bind() failed with error %d", sock_last_error());
        return close_and_release(listening);
    }
    if (sock_listen(listening) != 0) {
        log_critical("listen() failed with error %d", sock_last_error());
        return close_and_release(listening);
    }
    // The closer runs from the start, before the line that tells the port is open, so that what the
    // server holds at rest does not depend on which requests came; where there is none, each
    // connection waits out its own close.
    closer_start();
    log_message("--- Listening on port %d ---", static_cast<int>(port));

    // Every connection already waiting is taken before the next wait; a bound on one round keeps
    // the run flag looked at often under a flood.
    sock_set_nonblocking(listening);
    refusal_report_init(&refusals);
    while (server_running.load()) {
        tell_refusals(refusal_due(&refusals, clock_monotonic_ms()));
        int ready = sock_wait_readable(listening, 1000);
        if (ready <= 0) {
            // A quiet second: the memory of threads that have ended goes back to the system.
            if (ready == 0)
                thread_release_ended();
            continue;
        }
        for (int taken = 0; taken < accept_round && server_running.load(); taken++) {
            std::uint32_t peer_addr = 0;
            std::uint16_t peer_port = 0;
            socket_handle client = sock_accept(listening, &peer_addr, &peer_port);
            if (client != invalid_socket) {
                hand_over(client, peer_addr, peer_port);
                continue;
            }
            int error = sock_last_error();
            accept_failure kind = sock_classify_accept_error(error);
            if (kind == accept_none_waiting)
                break;
            if (kind == accept_fatal) {
                log_critical("accept() error %d", error);
                return close_and_release(listening);
            }
            log_error("accept() error %d", error);
            if (kind == accept_shortage)
                thread_sleep_ms(shortage_pause_ms);
            break;
        }
    }
    sock_close(listening);
    tell_refusals(refusal_due(&refusals, clock_monotonic_ms() + refusal_gap_ms));
    thread_end_parked();
    sock_cleanup();
    return 0;
}
