// The ceiling of the benchmark: the least work that a server of one thread per connection can do.
// It accepts on 127.0.0.1:PORT, starts a fresh detached thread for every connection, reads the
// request head, writes one canned answer (a valid HTTP/1.1 head and a 1 KiB body) and closes. It
// reads no file and writes no log, so no server of the same shape can answer faster on this machine.
//
// Build: g++ -std=c++20 -O2 -pthread -o ceiling ceiling.cpp
// Run:   ceiling PORT        (stops on SIGINT or SIGTERM)

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Small enough that the C library keeps finished threads' stacks for reuse; the thread's deepest
// call chain needs a few KiB.
constexpr size_t thread_stack_size = 64 * 1024;
constexpr size_t head_limit = 8192;
constexpr size_t body_size = 1024;

std::string canned_answer;

bool head_complete(const char* buf, size_t len)
{
    return memmem(buf, len, "\r\n\r\n", 4) != nullptr || memmem(buf, len, "\n\n", 2) != nullptr;
}

void send_all(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void* serve(void* arg)
{
    int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(arg));
    char buf[head_limit];
    size_t have = 0;
    while (have < sizeof buf) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        if (head_complete(buf, have)) {
            send_all(fd, canned_answer.data(), canned_answer.size());
            break;
        }
    }
    close(fd);
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    canned_answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body_size) + "\r\nConnection: close\r\n\r\n" + std::string(body_size, 'c');

    int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        std::perror("socket");
        return 1;
    }
    int one = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listening, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listening, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listening, SOMAXCONN) != 0) {
        std::perror("bind/listen");
        return 1;
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, thread_stack_size);

    for (;;) {
        int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                usleep(50 * 1000);
            continue;
        }
        pthread_t id;
        if (pthread_create(&id, &attr, serve, reinterpret_cast<void*>(static_cast<std::intptr_t>(client))) != 0)
            close(client);
    }
}
