#include "net/closer.h"
#include "net/listener.h"
#include "platform/thread.h"
#include "base/settings.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

namespace {
#ifndef _WIN32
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
#endif

class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal_state_reset();
        server_settings.logging_enabled = 0;
        // The closer, which every listener starts, runs on a thread of its own for the life of the
        // process: started here, it is counted among the routines that run before the test.
        closer_start();
        busy_before_ = thread_busy_count();
    }
    void TearDown() override
    {
        signal_state_reset();
        // The connections that probed the listener ran on threads that park once done: they are
        // waited for and ended here, so that what later tests write into the settings comes after
        // what those threads read.
        EXPECT_TRUE(wait_busy_at_most(busy_before_)) << "threads still running a routine: " << thread_busy_count();
        thread_end_parked();
    }

private:
    // Waits (up to 30 s) until at most `count` threads run a routine; whether they did.
    static bool wait_busy_at_most(int count)
    {
        for (int i = 0; i < 3000; i++) {
            if (thread_busy_count() <= count)
                return true;
            thread_sleep_ms(10);
        }
        return thread_busy_count() <= count;
    }
    int busy_before_ = 0;
};
} // namespace

// A stop signal that comes during start-up, before the listener listens, still stops it.
TEST_F(Listener, StopBeforeListeningStillStops)
{
    handle_sigint(SIGINT);
    ASSERT_EQ(server_running.load(), 0);
    auto result = std::async(std::launch::async, [] { return run_listener("127.0.0.1", 0); });
    bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended)
        server_running.store(0);
    EXPECT_TRUE(ended) << "the listener did not see the stop that came before it listened";
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(server_running.load(), 0);
}

#ifndef _WIN32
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
#endif
