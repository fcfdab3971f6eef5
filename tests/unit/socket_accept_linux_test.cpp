// The socket layer's accept on a listening socket made ready by sock_set_accept_wait, where several
// threads wait at once: a connection wakes one of them, the waits hold no descriptor of their own,
// and sock_stop_accepting ends every wait at once. And the hold of a response's last bytes until the
// sending side ends (sock_set_tail_with_close).
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
// Waits within the observable events' generous bounds: the wait in accept given to the threads is
// longer, so that a wait the stop did not end would show.
constexpr int accept_bound_ms = 120000;
constexpr int event_bound_ms = 30000;

// A listening socket on a free loopback port, with its port; invalid_socket when none could be made.
socket_handle open_listening(std::uint16_t* port_net)
{
    socket_handle s = sock_open_stream();
    if (s == invalid_socket)
        return s;
    sock_set_nodelay(s);
    if (!sock_bind(s, htonl(INADDR_LOOPBACK), 0) || !sock_listen(s)) {
        sock_close(s);
        return invalid_socket;
    }
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len);
    *port_net = sa.sin_port;
    return s;
}

// A client connected to the loopback port, or -1.
int connect_to(std::uint16_t port_net)
{
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = port_net;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c >= 0 && connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// Whether the thread `tid` of this process sleeps inside a system call (its state S, and the call it
// is in known), as a thread waiting for a connection does.
bool sleeps_in_call(int tid)
{
    char path[64]; /* "/proc/self/task/" (16) + a thread number (at most 10) + "/syscall" (8) + NUL */
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    char text[512];
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* end_of_name = std::strrchr(text, ')');
    if (end_of_name == nullptr || end_of_name[1] != ' ' || end_of_name[2] != 'S')
        return false;
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
    f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    return n > 0 && text[0] >= '0' && text[0] <= '9';
}

// The descriptors this process holds now.
int open_descriptors()
{
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int count = 0;
    while (readdir(d) != nullptr)
        count++;
    closedir(d);
    return count - 3; // ".", ".." and the directory's own descriptor
}

// Waits (bounded) until `done` holds; whether it did.
template <class Check>
bool wait_until(Check done)
{
    for (int waited = 0; waited < event_bound_ms; waited += 2) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// Threads that accept on one listening socket until told to stop: each counts the connections it
// took and the returns that brought none (a wait woken for a connection another took, or ended).
struct acceptors {
    socket_handle listening = invalid_socket;
    std::uint16_t port = 0; // the listening socket's, in network order
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::atomic<int> empty_returns{0};
    std::atomic<int> ended{0};
    std::vector<std::atomic<int>> tids;
    std::vector<std::thread> threads;

    explicit acceptors(int count) : tids(static_cast<std::size_t>(count)) {}

    // Opens the listening socket and makes it ready for as many waits in accept as there are threads;
    // whether it could.
    bool open()
    {
        listening = open_listening(&port);
        return listening != invalid_socket &&
               sock_set_accept_wait(listening, accept_bound_ms, static_cast<int>(tids.size()));
    }
    // Starts the threads on the listening socket.
    void start()
    {
        for (std::size_t i = 0; i < tids.size(); i++) {
            threads.emplace_back([this, i] {
                tids[i].store(static_cast<int>(syscall(SYS_gettid)));
                while (!stopping.load()) {
                    std::uint32_t addr = 0;
                    std::uint16_t port = 0;
                    socket_handle c = sock_accept(listening, &addr, &port);
                    if (c != invalid_socket) {
                        accepted.fetch_add(1);
                        sock_close(c);
                    } else if (!stopping.load()) {
                        empty_returns.fetch_add(1);
                    }
                }
                ended.fetch_add(1);
            });
        }
    }
    // Whether every thread waits for a connection now.
    bool all_waiting()
    {
        for (auto& tid : tids)
            if (tid.load() == 0 || !sleeps_in_call(tid.load()))
                return false;
        return true;
    }
    // Stops the accepting as the listener does and joins the threads: whether the stop ended every wait.
    bool stop()
    {
        stopping.store(true);
        sock_stop_accepting(listening);
        bool all_ended = wait_until([&] { return ended.load() == static_cast<int>(tids.size()); });
        for (auto& t : threads)
            if (t.joinable())
                t.join();
        return all_ended;
    }
    // Gives back what open made.
    void release()
    {
        sock_end_accept_wait(listening);
        sock_close(listening);
    }
};
} // namespace

// Each connection that comes while several threads wait wakes one of them, which takes it: no other
// thread returns from its wait empty-handed.
TEST(SocketAcceptWait, AConnectionWakesOneWaiter)
{
    constexpr int waiters = 4;
    constexpr int connections = 20;
    acceptors a(waiters);
    ASSERT_TRUE(a.open());
    a.start();
    for (int i = 0; i < connections; i++) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        ASSERT_TRUE(wait_until([&] { return a.all_waiting(); })) << "the threads did not all wait";
        int client = connect_to(a.port);
        ASSERT_GE(client, 0);
        EXPECT_TRUE(wait_until([&] { return a.accepted.load() == i + 1; })) << "the connection was not taken";
        close(client);
    }
    EXPECT_TRUE(wait_until([&] { return a.all_waiting(); }));
    EXPECT_EQ(a.accepted.load(), connections);
    EXPECT_EQ(a.empty_returns.load(), 0) << "threads were woken for connections that others took";
    EXPECT_TRUE(a.stop());
    a.release();
}

// The stop ends every wait in accept at once, long before the waits' own bound, and the waits end
// empty-handed; a connection that comes after the stop is not taken.
TEST(SocketAcceptWait, TheStopEndsEveryWaitAtOnce)
{
    constexpr int waiters = 6;
    acceptors a(waiters);
    ASSERT_TRUE(a.open());
    a.start();
    ASSERT_TRUE(wait_until([&] { return a.all_waiting(); }));
    EXPECT_TRUE(a.stop()) << a.ended.load() << " of " << waiters << " waits ended by the stop";
    EXPECT_EQ(a.accepted.load(), 0);
    std::uint32_t addr = 0;
    std::uint16_t peer_port = 0;
    int late = connect_to(a.port);
    EXPECT_EQ(sock_accept(a.listening, &addr, &peer_port), invalid_socket) << "a connection was taken after the stop";
    if (late >= 0)
        close(late);
    a.release();
}

// Waiting in accept takes no descriptor: a process that has used up its descriptors still has every
// one it had while its threads wait, and what sock_set_accept_wait made is given back at the end.
TEST(SocketAcceptWait, TheWaitsHoldNoDescriptor)
{
    constexpr int waiters = 8;
    int before = open_descriptors();
    acceptors a(waiters);
    ASSERT_TRUE(a.open());
    int ready = open_descriptors();
    a.start();
    ASSERT_TRUE(wait_until([&] { return a.all_waiting(); }));
    EXPECT_EQ(open_descriptors(), ready) << "the waits took descriptors";
    EXPECT_TRUE(a.stop());
    a.release();
    EXPECT_EQ(open_descriptors(), before) << "descriptors left after the end";
}

// On a socket accepted from a listening socket with the hold, a short answer stays back until the
// sending side ends, and then comes whole, followed by the end of the stream.
TEST(SocketTailWithClose, AShortAnswerLeavesWithTheEndOfTheStream)
{
    struct row {
        const char* name;
        bool shutdown_first; // the closer's way: the sending side ended before the close
    };
    const row rows[] = {{"closed", false}, {"sending side ended", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::uint16_t port = 0;
        socket_handle s = open_listening(&port);
        ASSERT_NE(s, invalid_socket);
        sock_set_tail_with_close(s);
        int client = connect_to(port);
        ASSERT_GE(client, 0);
        std::uint32_t addr = 0;
        std::uint16_t peer_port = 0;
        socket_handle c = invalid_socket;
        ASSERT_TRUE(wait_until([&] { return (c = sock_accept(s, &addr, &peer_port)) != invalid_socket; }));
        const std::string answer(1000, 'a');
        ASSERT_EQ(sock_send(c, answer.data(), static_cast<int>(answer.size())), static_cast<int>(answer.size()));
        int waiting = -1;
        ASSERT_EQ(ioctl(client, FIONREAD, &waiting), 0);
        EXPECT_EQ(waiting, 0) << "the answer left before the end of the stream";
        if (r.shutdown_first)
            sock_shutdown_send(c);
        sock_close(c);
        std::string got;
        char buf[4096];
        bool ended = false;
        timeval bound{event_bound_ms / 1000, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        for (int reads = 0; reads < 100 && !ended; reads++) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                ended = n == 0;
            else
                got.append(buf, static_cast<std::size_t>(n));
            if (n < 0)
                break;
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(got, answer);
        close(client);
        sock_close(s);
    }
}

// The first look at a connection just accepted: what its client has sent already is taken in, an end
// or a reset counts as input for the reader to find, and a silent client is told apart by whether
// another connection waits meanwhile.
TEST(SocketFirstInput, TakesWhatHasComeOrTellsWhetherAnotherWaits)
{
    enum client_act { sends_request, ends_sending, resets, stays_silent };
    struct row {
        const char* name;
        client_act act;
        bool other_waits; // a second client has connected and is not accepted
        first_input expected;
        int expected_got; // the request's length: -2 here stands for it
    };
    const std::string request = "GET /a HTTP/1.0\r\n\r\n";
    const row rows[] = {
        {"the request has come", sends_request, false, first_input_came, -2},
        {"the request has come while another waits", sends_request, true, first_input_came, -2},
        {"the client ended its side", ends_sending, false, first_input_came, 0},
        {"the client reset the connection", resets, false, first_input_came, sock_recv_failed},
        {"a silent client while another waits", stays_silent, true, first_input_other_connection, 0},
        {"a silent client alone", stays_silent, false, first_input_none, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::uint16_t port = 0;
        socket_handle s = open_listening(&port);
        ASSERT_NE(s, invalid_socket);
        int client = connect_to(port);
        ASSERT_GE(client, 0);
        std::uint32_t addr = 0;
        std::uint16_t peer_port = 0;
        socket_handle c = sock_accept(s, &addr, &peer_port);
        ASSERT_NE(c, invalid_socket);
        int other = r.other_waits ? connect_to(port) : -1;
        if (r.other_waits) {
            ASSERT_TRUE(wait_until([&] { return sock_wait_readable(s, 0) == sock_wait_ready; }));
        }
        if (r.act == sends_request) {
            ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
            ASSERT_TRUE(wait_until([&] {
                int waiting = 0;
                return ioctl(static_cast<int>(c), FIONREAD, &waiting) == 0 && waiting == static_cast<int>(request.size());
            }));
        } else if (r.act == ends_sending) {
            shutdown(client, SHUT_WR);
        } else if (r.act == resets) {
            linger abort{1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(client);
            client = -1;
        }
        if (r.act != stays_silent) {
            ASSERT_TRUE(wait_until([&] { return sock_wait_readable(c, 0) == sock_wait_ready; }));
        }
        char buf[2048];
        int got = 12345;
        EXPECT_EQ(sock_first_input(c, s, 200, buf, sizeof buf, &got), r.expected);
        int expected_got = r.expected_got == -2 ? static_cast<int>(request.size()) : r.expected_got;
        EXPECT_EQ(got, expected_got);
        if (got > 0) {
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), request);
        }
        if (r.act == ends_sending) {
            EXPECT_EQ(sock_recv_now(c, buf, sizeof buf), 0) << "the end is left for the reader";
        }
        if (client >= 0)
            close(client);
        if (other >= 0)
            close(other);
        sock_close(c);
        sock_close(s);
    }
}
