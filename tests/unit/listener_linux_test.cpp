// A running listener stopped by each stop signal, probed over loopback by Linux sockets.
#include "listener_fixture.h"
#include "net/listener.h"
#include "base/settings.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
// A loopback port that was free a moment ago.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(s);
    return port;
}

// 1 once a connection to `port` on loopback is accepted by the kernel, within about 10 s.
int wait_listening(int port)
{
    for (int i = 0; i < 200; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<unsigned short>(port));
        int ok = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(s);
        if (ok)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}
} // namespace

// Each stop signal's handler stops a listener that is waiting, in one process one after another:
// the reset puts the state back as at start-up.
TEST_F(Listener, EachStopSignalStopsARunningListener)
{
    struct row {
        const char* label;
        void (*handler)(int);
        int number;
    } rows[] = {{"SIGINT", handle_sigint, SIGINT}, {"SIGTERM", handle_sigterm, SIGTERM}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        signal_state_reset();
        int port = free_port();
        ASSERT_GT(port, 0);
        auto result = std::async(std::launch::async, [port] {
            return run_listener("127.0.0.1", static_cast<unsigned short>(port));
        });
        ASSERT_EQ(wait_listening(port), 1) << "the listener did not start";
        EXPECT_EQ(server_running.load(), 1);
        r.handler(r.number);
        bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended)
            server_running.store(0);
        EXPECT_TRUE(ended) << "the listener did not stop";
        EXPECT_EQ(result.get(), 0) << "a clean stop";
        EXPECT_NE(caught_signals.load(), 0) << "the signal stays noted for the shell's log line";
    }
}
