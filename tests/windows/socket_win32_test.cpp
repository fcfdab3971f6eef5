// Accept failures on Windows: a failure that belongs to one connection or to a passing shortage
// keeps the accept loop going; any other stops the server.
#include "../unit/socket_set_checks.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/timeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <winsock2.h>

TEST(AcceptFailure, WindowsErrorsAreClassified)
{
    struct row {
        const char* label;
        int error;
        accept_failure expected;
    } rows[] = {
        {"WSAECONNRESET", WSAECONNRESET, accept_connection_lost},
        {"WSAECONNABORTED", WSAECONNABORTED, accept_connection_lost},
        {"WSAEINTR", WSAEINTR, accept_connection_lost},
        {"WSAEWOULDBLOCK", WSAEWOULDBLOCK, accept_none_waiting},
        {"WSAEINPROGRESS", WSAEINPROGRESS, accept_connection_lost},
        {"WSAENETRESET", WSAENETRESET, accept_connection_lost},
        {"WSAENOTCONN (a reset connection, as Wine reports it)", WSAENOTCONN, accept_connection_lost},
        {"WSAEMFILE", WSAEMFILE, accept_shortage},
        {"WSAENOBUFS", WSAENOBUFS, accept_shortage},
        {"WSA_NOT_ENOUGH_MEMORY", WSA_NOT_ENOUGH_MEMORY, accept_shortage},
        {"WSAENOTSOCK", WSAENOTSOCK, accept_fatal},
        {"WSAEINVAL", WSAEINVAL, accept_fatal},
        {"WSANOTINITIALISED", WSANOTINITIALISED, accept_fatal},
        {"WSAENETDOWN", WSAENETDOWN, accept_fatal},
        {"WSAEFAULT", WSAEFAULT, accept_fatal},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(sock_classify_accept_error(r.error), r.expected);
    }
}

TEST(SocketLayer, AddressesAndByteOrder)
{
    EXPECT_EQ(sock_parse_address("127.0.0.1"), htonl(0x7F000001u));
    EXPECT_EQ(sock_parse_address("not an address"), 0xFFFFFFFFu);
    char text[16];
    sock_format_address(htonl(0xC0A80A01u), text, sizeof text);
    EXPECT_STREQ(text, "192.168.10.1");
    sock_format_address(0xFFFFFFFFu, text, sizeof text);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_EQ(sock_swap16(0x1F90), htons(0x1F90));
    EXPECT_EQ(sock_send_file(invalid_socket, no_disk_file, 0, 10), sock_send_file_unavailable) << "the caller streams the file itself";
}

namespace {

// A receive on `accepted`, made before its client `client` has sent anything, waits for the bytes the
// client sends a little later: the accepted socket blocks.
void expect_receive_waits_for_the_client(socket_handle accepted, SOCKET client)
{
    std::thread later([client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(client, "hi", 2, 0);
    });
    char buf[8];
    int n = sock_recv(accepted, buf, sizeof buf);
    later.join();
    EXPECT_EQ(n, 2) << "the accepted socket must block, not fail with WSAEWOULDBLOCK";
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hi");
}

} // namespace

// The listener's socket does not block in accept; on the connections it accepts, sock_recv waits.
TEST(SocketLayer, NonBlockingListenerGivesBlockingConnections)
{
    socket_handle listening = sock_open_stream();
    ASSERT_NE(listening, invalid_socket);
    ASSERT_TRUE(sock_bind(listening, htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(sock_listen(listening));
    ASSERT_TRUE(sock_set_nonblocking(listening));
    sockaddr_in where{};
    int where_len = sizeof where;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(&where), &where_len), 0);

    std::uint32_t peer_addr = 0;
    std::uint16_t peer_port = 0;
    EXPECT_EQ(sock_accept(listening, &peer_addr, &peer_port), invalid_socket);
    EXPECT_EQ(sock_classify_accept_error(sock_last_error()), accept_none_waiting);
    EXPECT_EQ(sock_wait_readable(listening, 50), sock_wait_timed_out) << "no connection waits";

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(sock_wait_readable(listening, 10000), sock_wait_ready);
    socket_handle accepted = sock_accept(listening, &peer_addr, &peer_port);
    ASSERT_NE(accepted, invalid_socket);
    EXPECT_EQ(peer_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(peer_port, 0);

    expect_receive_waits_for_the_client(accepted, client);

    closesocket(client);
    sock_close(accepted);
    sock_close(listening);
}

namespace {

// Waits, bounded and generously, until `done` reaches `count`: whether it did.
bool wait_for_count(const std::atomic<int>& done, int count)
{
    for (int waited = 0; done.load() < count && waited < 20000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done.load() >= count;
}

// A client connection to `where`, or INVALID_SOCKET.
SOCKET connect_to(const sockaddr_in& where)
{
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    if (client != INVALID_SOCKET && connect(client, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        closesocket(client);
        client = INVALID_SOCKET;
    }
    return client;
}

} // namespace

// Several threads wait in accept on one listening socket made ready by sock_set_accept_wait: a
// connection goes to one of them, and blocks; the others wait on until sock_stop_accepting, which
// ends every wait as a failure that reads neither as fatal nor as none waiting. After it no
// connection is taken, and an accept fails at once.
TEST(SocketLayer, ManyThreadsAcceptOnOneSocketUntilTheStop)
{
    socket_handle listening = sock_open_stream();
    ASSERT_NE(listening, invalid_socket);
    ASSERT_TRUE(sock_bind(listening, htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(sock_listen(listening));
    ASSERT_TRUE(sock_set_accept_wait(listening, 50, 4));
    sockaddr_in where{};
    int where_len = sizeof where;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(&where), &where_len), 0);

    constexpr int acceptors = 4;
    struct outcome {
        socket_handle accepted = invalid_socket;
        int error = 0;
    };
    std::vector<outcome> outcomes(acceptors);
    std::atomic<int> returned{0};
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    // Each thread accepts as the listener's do: a wait that ends with none waiting (Wine sometimes
    // wakes two waiting threads for one connection) is waited again.
    for (int i = 0; i < acceptors; i++)
        threads.emplace_back([&, i] {
            std::uint32_t peer_addr = 0;
            std::uint16_t peer_port = 0;
            outcome got;
            for (int tries = 0; tries < 10000 && !stopping.load(); tries++) {
                got.accepted = sock_accept(listening, &peer_addr, &peer_port);
                got.error = got.accepted == invalid_socket ? sock_last_error() : 0;
                if (got.accepted != invalid_socket || sock_classify_accept_error(got.error) != accept_none_waiting)
                    break;
            }
            // Written once, as the thread ends: the test reads only what the ended threads wrote.
            outcomes[i] = got;
            returned.fetch_add(1);
        });

    SOCKET client = connect_to(where);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_TRUE(wait_for_count(returned, 1)) << "a waiting thread takes the connection";
    socket_handle accepted = invalid_socket;
    for (const outcome& o : outcomes)
        if (o.accepted != invalid_socket)
            accepted = o.accepted;
    ASSERT_NE(accepted, invalid_socket);
    expect_receive_waits_for_the_client(accepted, client);
    std::string seen;
    for (const outcome& o : outcomes)
        seen += o.accepted != invalid_socket ? " (a connection)" : " (error " + std::to_string(o.error) + ")";
    EXPECT_EQ(returned.load(), 1) << "one connection goes to one thread; the others wait on, past their 50 ms:" << seen;

    stopping.store(true);
    sock_stop_accepting(listening);
    EXPECT_TRUE(wait_for_count(returned, acceptors)) << "the stop ends every wait in accept";
    for (int i = 0; i < acceptors; i++) {
        SCOPED_TRACE("acceptor " + std::to_string(i));
        if (outcomes[i].accepted == accepted)
            continue;
        EXPECT_EQ(outcomes[i].accepted, invalid_socket) << "no connection is taken at the stop";
        accept_failure kind = sock_classify_accept_error(outcomes[i].error);
        EXPECT_TRUE(kind != accept_fatal && kind != accept_none_waiting) << "error " << outcomes[i].error;
    }

    // A connection that comes after the stop is not taken; the accept fails without waiting.
    SOCKET after = connect_to(where);
    std::atomic<int> late_returned{0};
    socket_handle late = invalid_socket;
    std::thread late_acceptor([&] {
        std::uint32_t peer_addr = 0;
        std::uint16_t peer_port = 0;
        late = sock_accept(listening, &peer_addr, &peer_port);
        late_returned.fetch_add(1);
    });
    bool late_came_back = wait_for_count(late_returned, 1);
    EXPECT_TRUE(late_came_back) << "an accept after the stop must not wait";
    if (!late_came_back)
        sock_close(listening);
    late_acceptor.join();
    EXPECT_EQ(late, invalid_socket);

    for (std::thread& t : threads)
        t.join();
    if (after != INVALID_SOCKET)
        closesocket(after);
    closesocket(client);
    sock_close(accepted);
    if (late_came_back)
        sock_close(listening);
}

namespace {

// A client connected to a socket that sock_accept gave, over loopback.
struct accepted_pair {
    socket_handle listening = invalid_socket;
    socket_handle accepted = invalid_socket;
    SOCKET client = INVALID_SOCKET;

    bool open()
    {
        listening = sock_open_stream();
        if (listening == invalid_socket || !sock_bind(listening, htonl(INADDR_LOOPBACK), 0) ||
            !sock_listen(listening))
            return false;
        sockaddr_in where{};
        int where_len = sizeof where;
        if (getsockname(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(&where), &where_len) != 0)
            return false;
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (client == INVALID_SOCKET || connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
            return false;
        std::uint32_t peer_addr = 0;
        std::uint16_t peer_port = 0;
        accepted = sock_accept(listening, &peer_addr, &peer_port);
        return accepted != invalid_socket;
    }

    // Closes the client's end with a reset (linger on, time 0) instead of a clean close.
    void reset_client()
    {
        linger abort_at_once{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_at_once), sizeof abort_at_once);
        close_client();
    }

    void close_client()
    {
        if (client != INVALID_SOCKET)
            closesocket(client);
        client = INVALID_SOCKET;
    }

    ~accepted_pair()
    {
        close_client();
        if (accepted != invalid_socket)
            sock_close(accepted);
        if (listening != invalid_socket)
            sock_close(listening);
    }
};

} // namespace

// A receive on a connection that the peer has reset fails with WSAECONNRESET, wherever the reset
// comes: Wine's recv returns 0 for a reset that came while no receive was waiting on the socket, or
// while a wait for input was, and the socket layer must still report the failure. A clean close
// stays the end of the stream.
TEST(SocketLayer, ReceiveOnAResetConnectionFails)
{
    enum class peer_does { reset_then_wait, reset_while_idle, reset_while_receiving, close, send_then_close };
    struct row {
        const char* label;
        peer_does what;
        int received; // the receive's result
        int error;    // sock_last_error after a failed receive, else 0
    } rows[] = {
        {"reset, seen by a wait for input before the receive", peer_does::reset_then_wait, sock_recv_failed, WSAECONNRESET},
        {"reset while nothing waits on the socket", peer_does::reset_while_idle, sock_recv_failed, WSAECONNRESET},
        {"reset while the receive waits", peer_does::reset_while_receiving, sock_recv_failed, WSAECONNRESET},
        {"clean close", peer_does::close, 0, 0},
        {"two bytes, then a clean close", peer_does::send_then_close, 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        accepted_pair pair;
        ASSERT_TRUE(pair.open()) << "error " << WSAGetLastError();
        std::thread later;
        switch (r.what) {
        case peer_does::reset_then_wait:
            pair.reset_client();
            EXPECT_EQ(sock_wait_readable(pair.accepted, 10000), sock_wait_ready) << "a reset makes the socket readable";
            break;
        case peer_does::reset_while_idle:
            pair.reset_client();
            // Time for the reset to arrive and be seen by the system before anyone asks.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            break;
        case peer_does::reset_while_receiving:
            later = std::thread([&pair] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                pair.reset_client();
            });
            break;
        case peer_does::close:
            pair.close_client();
            break;
        case peer_does::send_then_close:
            ASSERT_EQ(send(pair.client, "hi", 2, 0), 2);
            pair.close_client();
            break;
        }
        char buf[8];
        int n = sock_recv(pair.accepted, buf, sizeof buf);
        int error = n < 0 ? sock_last_error() : 0;
        if (later.joinable())
            later.join();
        EXPECT_EQ(n, r.received);
        EXPECT_EQ(error, r.error);
        if (n > 0) {
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "hi");
            EXPECT_EQ(sock_recv(pair.accepted, buf, sizeof buf), 0) << "then the end of the stream";
        }
    }
}

namespace {
// A loopback connection: `server` as the listener accepts it (non-blocking, with a small send
// buffer, so that a peer that does not read stops a sender soon), `client` a plain blocking socket
// with a small receive buffer.
struct loopback_pair {
    socket_handle server = invalid_socket;
    SOCKET client = INVALID_SOCKET;

    bool open()
    {
        socket_handle listening = sock_open_stream();
        if (listening == invalid_socket)
            return false;
        sockaddr_in where{};
        int where_len = sizeof where;
        bool ok = sock_bind(listening, htonl(INADDR_LOOPBACK), 0) && sock_listen(listening) &&
                  getsockname(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(&where), &where_len) == 0;
        client = ok ? socket(AF_INET, SOCK_STREAM, 0) : INVALID_SOCKET;
        int small = 16384;
        ok = ok && client != INVALID_SOCKET &&
             setsockopt(client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small) == 0 &&
             connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
             sock_wait_readable(listening, 10000) == sock_wait_ready;
        std::uint32_t addr = 0;
        std::uint16_t port = 0;
        server = ok ? sock_accept(listening, &addr, &port) : invalid_socket;
        ok = ok && server != invalid_socket &&
             setsockopt(static_cast<SOCKET>(server), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small),
                        sizeof small) == 0;
        sock_close(listening);
        return ok;
    }

    bool client_send(const std::string& data) const
    {
        return send(client, data.data(), static_cast<int>(data.size()), 0) == static_cast<int>(data.size());
    }

    ~loopback_pair()
    {
        if (client != INVALID_SOCKET)
            closesocket(client);
        if (server != invalid_socket)
            sock_close(server);
    }
};

// Bytes that tell their own position, so that a lost or reordered byte shows.
std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}
} // namespace

TEST(SocketReceiveUntil, ReturnsWhatComesAndGivesUpAtTheDeadline)
{
    struct row {
        const char* label;
        std::string sent_before;
        std::string sent_later; // 100 ms into the call
        bool peer_closes;
        int deadline_in_ms;
        int expected;
        std::string expected_text;
    } rows[] = {
        {"input waiting", "abc", "", false, 5000, 3, "abc"},
        {"input coming within the deadline", "", "later", false, 5000, 5, "later"},
        {"peer closed its side", "", "", true, 5000, 0, ""},
        {"nothing comes", "", "", false, 300, sock_recv_past_deadline, ""},
        {"the deadline has passed already, input waiting", "abc", "", false, -1, sock_recv_past_deadline, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        loopback_pair pair;
        ASSERT_TRUE(pair.open());
        if (!r.sent_before.empty()) {
            ASSERT_TRUE(pair.client_send(r.sent_before));
            // The bytes must have reached the server's end before the call.
            ASSERT_EQ(sock_wait_readable(pair.server, 5000), sock_wait_ready);
        }
        if (r.peer_closes)
            shutdown(pair.client, SD_SEND);
        std::thread writer;
        if (!r.sent_later.empty())
            writer = std::thread([&pair, &r] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                pair.client_send(r.sent_later);
            });
        char buf[64];
        std::int64_t start = clock_monotonic_ms();
        int n = sock_recv_until(pair.server, buf, sizeof buf, start + r.deadline_in_ms);
        std::int64_t took = clock_monotonic_ms() - start;
        if (writer.joinable())
            writer.join();
        EXPECT_EQ(n, r.expected);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), r.expected_text);
        if (r.expected == sock_recv_past_deadline) {
            EXPECT_GE(took, r.deadline_in_ms) << "it waited up to the deadline";
        }
    }
}

TEST(SocketSend, SendsEverythingToAPeerThatReadsSlowly)
{
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    const std::string data = pattern(8 << 20);
    std::string got;
    std::thread reader([&pair, &got, &data] {
        // A read takes up to one of the send's pieces (16 KiB): each piece waits for one wake-up of
        // this thread, not for several, so that the bound below stands for one stretch without
        // progress even where a loaded machine runs this thread late.
        std::vector<char> buf(16384);
        // Bounded: the 512 reads the data needs, and some more for short ones.
        for (int reads = 0; got.size() < data.size() && reads < 100000; reads++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            int n = recv(pair.client, buf.data(), static_cast<int>(buf.size()), 0);
            if (n <= 0)
                break;
            got.append(buf.data(), static_cast<std::size_t>(n));
        }
    });
    // A stall bound far shorter than the whole send (512 reads, 5 ms apart at least): only the restart
    // at each piece lets it finish. The bound is the behaviour under test, so it stays a time; a
    // second is what a reader that a loaded machine (one core, busy loops, Wine) runs late still
    // keeps within, where 300 ms was not.
    constexpr int stall_ms = 1000;
    std::int64_t start = clock_monotonic_ms();
    int n = sock_send_bounded(pair.server, data.data(), static_cast<int>(data.size()), stall_ms);
    std::int64_t took = clock_monotonic_ms() - start;
    // The end of the stream lets the reader go when the send gave up: it would wait in its receive
    // for bytes that never come, and the test would hang instead of failing.
    sock_shutdown_send(pair.server);
    reader.join();
    EXPECT_EQ(n, static_cast<int>(data.size())) << "after " << took << " ms";
    EXPECT_TRUE(got == data) << "the peer got " << got.size() << " bytes, or other bytes";
    EXPECT_GT(took, 2 * stall_ms) << "the send outlasted the stall bound, so the test means something";
}

TEST(SocketSend, GivesUpWhenNoRoomComesForTheStallBound)
{
    loopback_pair pair;
    ASSERT_TRUE(pair.open());
    const std::string data = pattern(32 << 20); // far more than both buffers hold
    constexpr int stall_ms = 300;
    std::int64_t start = clock_monotonic_ms();
    int n = sock_send_bounded(pair.server, data.data(), static_cast<int>(data.size()), stall_ms);
    std::int64_t took = clock_monotonic_ms() - start;
    EXPECT_EQ(n, sock_send_failed);
    EXPECT_GE(took, stall_ms) << "it waited out the stall bound";
    EXPECT_LT(took, 20 * stall_ms + 5000) << "it gave up after the stall, not at some other bound";
}

TEST(SocketSet, ReportsReadySocketsByTagAndWakes)
{
    accepted_pair a;
    accepted_pair b;
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    check_socket_set({a.accepted, static_cast<socket_handle>(a.client)},
                     {b.accepted, static_cast<socket_handle>(b.client)}, [&b] { b.close_client(); });
}

// Every accepted connection carries the send bound, the first (which shows whether the system
// passes the listening socket's bound on) and those after it alike.
TEST(SocketLayer, AcceptedConnectionsCarryTheSendBound)
{
    socket_handle listening = sock_open_stream();
    ASSERT_NE(listening, invalid_socket);
    ASSERT_TRUE(sock_bind(listening, htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(sock_listen(listening));
    sockaddr_in where{};
    int where_len = sizeof where;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(&where), &where_len), 0);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
        std::uint32_t peer_addr = 0;
        std::uint16_t peer_port = 0;
        socket_handle accepted = sock_accept(listening, &peer_addr, &peer_port);
        ASSERT_NE(accepted, invalid_socket);
        DWORD bound = 0;
        int len = sizeof bound;
        EXPECT_EQ(getsockopt(static_cast<SOCKET>(accepted), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&bound),
                             &len),
                  0);
        EXPECT_EQ(bound, static_cast<DWORD>(send_stall_ms));
        closesocket(client);
        sock_close(accepted);
    }
    sock_close(listening);
}

namespace {
std::atomic<int> waits_begun{0};
std::atomic<int> waits_ended{0};
void count_wait_begun(bool) { waits_begun.fetch_add(1); }
void count_wait_ended() { waits_ended.fetch_add(1); }
} // namespace

// The receive tells the hooks of a wait for the peer when it waits, and only then: the listener
// counts on it to let another thread accept while this one waits.
TEST(SocketReceiveUntil, TellsTheHooksOfAWaitOnlyWhenItWaits)
{
    struct row {
        const char* label;
        bool sent_before;
        bool sent_later; // once the call has told its wait
        int deadline_in_ms;
        int expected_waits;
    } rows[] = {
        {"input waiting", true, false, 10000, 0},
        {"input coming within the deadline", false, true, 20000, 1},
        {"nothing comes before the deadline", false, false, 300, 1},
    };
    const sock_wait_hooks counting = {count_wait_begun, count_wait_ended};
    sock_set_wait_hooks(&counting);
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        waits_begun.store(0);
        waits_ended.store(0);
        loopback_pair pair;
        ASSERT_TRUE(pair.open());
        if (r.sent_before) {
            ASSERT_TRUE(pair.client_send("abc"));
            ASSERT_EQ(sock_wait_readable(pair.server, 5000), sock_wait_ready);
        }
        std::thread writer;
        if (r.sent_later)
            writer = std::thread([&pair] {
                // Bounded: a receive that never tells its wait still gets the bytes, and fails the
                // count below.
                for (int i = 0; i < 1000 && waits_begun.load() == 0; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                pair.client_send("abc");
            });
        char buf[16];
        int n = sock_recv_until(pair.server, buf, sizeof buf, clock_monotonic_ms() + r.deadline_in_ms);
        if (writer.joinable())
            writer.join();
        EXPECT_EQ(n, r.sent_before || r.sent_later ? 3 : static_cast<int>(sock_recv_past_deadline));
        EXPECT_EQ(waits_begun.load(), r.expected_waits);
        EXPECT_EQ(waits_ended.load(), r.expected_waits) << "each wait told begun is told ended";
    }
    const sock_wait_hooks none = {nullptr, nullptr};
    sock_set_wait_hooks(&none);
}
