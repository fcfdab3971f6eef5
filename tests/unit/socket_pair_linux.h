// A connected pair of local stream sockets for the tests of the line reader and the socket layer.
// One end is handed to the code under test as a connection's socket; the test speaks through the other.
// Linux only: the tests that use it are built on Linux alone.
#pragma once

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>

struct socket_pair {
    int server = -1; // the end the code under test uses
    int peer = -1;   // the end the test writes to and reads from

    bool open()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return false;
        server = fds[0];
        peer = fds[1];
        return true;
    }

    // Writes all of `data` from the peer's end.
    bool peer_write(const std::string& data) const
    {
        std::size_t done = 0;
        for (int tries = 0; done < data.size() && tries < 1000; tries++) {
            ssize_t n = send(peer, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return done == data.size();
    }

    // Waits (up to 30 s) until the server's end has received every byte the peer sent; false if not.
    bool wait_server_received_all() const
    {
        for (int tries = 0; tries < 30000; tries++) {
            int unread = 0;
            if (ioctl(server, FIONREAD, &unread) != 0)
                return false;
            if (unread == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Ends the peer's sending side: the server's end then sees the end of the stream.
    void peer_end_sending() const { shutdown(peer, SHUT_WR); }

    // Everything that has reached the peer's end so far, without waiting for more.
    std::string peer_read_available() const
    {
        std::string got;
        char buf[4096];
        for (int tries = 0; tries < 10000; tries++) {
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // 1 when the server's end has reached the end of the stream (peer gone, nothing buffered).
    bool peer_sees_end() const
    {
        char c;
        ssize_t n = recv(peer, &c, 1, MSG_DONTWAIT);
        return n == 0;
    }

    void close_server()
    {
        if (server >= 0)
            close(server);
        server = -1;
    }

    void close_peer()
    {
        if (peer >= 0)
            close(peer);
        peer = -1;
    }

    ~socket_pair()
    {
        close_server();
        close_peer();
    }
};
