#include "net/listener.h"

#include "net/closer.h"
#include "net/connection.h"
#include "net/dispatcher.h"
#include "net/socket.h"
#include "net/timeouts.h"
#include "platform/clock.h"
#include "platform/error_text.h"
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

// Gives an accepted socket its record and thread; closes it when either cannot be had.
void hand_over(socket_handle client, std::uint32_t peer_addr, std::uint16_t peer_port)
{
    auto* conn = static_cast<connection*>(std::malloc(sizeof(connection)));
    if (conn == nullptr) {
        sock_close(client);
        return;
    }
    conn->sock = client;
    conn->peer_addr = peer_addr;
    conn->peer_port = peer_port;
    conn->log_info[0] = '\0';
    // The head's time counts from the accept, in total: a client that trickles its head gains nothing.
    conn->head_deadline_ms = clock_monotonic_ms() + head_timeout_ms;
    if (thread_start(connection_thread, conn) != 0) {
        sock_close(client);
        std::free(conn);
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
        int error = sock_last_error();
        log_critical("socket() failed with error %d: %s", error, system_error_text(error).text);
        return close_and_release(invalid_socket);
    }
    if (sock_bind(listening, addr, sock_swap16(port)) != 0) {
        int error = sock_last_error();
        log_critical("bind() failed with error %d: %s", error, system_error_text(error).text);
        return close_and_release(listening);
    }
    if (sock_listen(listening) != 0) {
        int error = sock_last_error();
        log_critical("listen() failed with error %d: %s", error, system_error_text(error).text);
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
    while (server_running.load()) {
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
                log_critical("accept() error %d: %s", error, system_error_text(error).text);
                return close_and_release(listening);
            }
            log_error("accept() error %d", error);
            if (kind == accept_shortage)
                thread_sleep_ms(shortage_pause_ms);
            break;
        }
    }
    sock_close(listening);
    thread_end_parked();
    sock_cleanup();
    return 0;
}
