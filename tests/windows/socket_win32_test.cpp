// Accept failures on Windows: a failure that belongs to one connection or to a passing shortage
// keeps the accept loop going; any other stops the server.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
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
    EXPECT_EQ(sock_send_file(invalid_socket, nullptr, 0, 10), -2) << "the caller streams the file itself";
}

// The listener's socket does not block in accept; the connections it accepts do block in recv.
TEST(SocketLayer, NonBlockingListenerGivesBlockingConnections)
{
    ASSERT_EQ(sock_startup(), 0);
    socket_handle listening = sock_open_stream();
    ASSERT_NE(listening, invalid_socket);
    ASSERT_EQ(sock_bind(listening, htonl(INADDR_LOOPBACK), 0), 0);
    ASSERT_EQ(sock_listen(listening), 0);
    ASSERT_EQ(sock_set_nonblocking(listening), 0);
    sockaddr_in where{};
    int where_len = sizeof where;
    ASSERT_EQ(getsockname(static_cast<SOCKET>(listening), reinterpret_cast<sockaddr*>(&where), &where_len), 0);

    std::uint32_t peer_addr = 0;
    std::uint16_t peer_port = 0;
    EXPECT_EQ(sock_accept(listening, &peer_addr, &peer_port), invalid_socket);
    EXPECT_EQ(sock_classify_accept_error(sock_last_error()), accept_none_waiting);
    EXPECT_EQ(sock_wait_readable(listening, 50), 0) << "no connection waits";

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_GT(sock_wait_readable(listening, 10000), 0);
    socket_handle accepted = sock_accept(listening, &peer_addr, &peer_port);
    ASSERT_NE(accepted, invalid_socket);
    EXPECT_EQ(peer_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(peer_port, 0);

    // Nothing has arrived yet: a blocking receive waits for the bytes sent a little later.
    std::thread later([client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(client, "hi", 2, 0);
    });
    char buf[8];
    int n = sock_recv(accepted, buf, sizeof buf);
    later.join();
    EXPECT_EQ(n, 2) << "the accepted socket must block, not fail with WSAEWOULDBLOCK";
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hi");

    closesocket(client);
    sock_close(accepted);
    sock_close(listening);
    sock_cleanup();
}
