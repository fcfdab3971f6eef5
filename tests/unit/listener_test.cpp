/*
 * Raises the stop before the listener runs and checks that the run still ends with 0. A second
 * thread runs it, so the wait can be bounded.
 */
#include "listener_fixture.h"
#include "net/listener.h"
#include "base/settings.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

// A stop signal that comes during start-up, before the listener listens, still stops it.
TEST_F(Listener, StopBeforeListeningStillStops)
{
    handle_sigint(SIGINT);
    ASSERT_EQ(server_running.load(), 0);
    auto result = std::async(std::launch::async, [] { return run_listener("127.0.0.1", 0); });
    bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // get() below blocks until that thread ends, so a late listener is stopped here first.
    if (!ended)
        server_running.store(0);
    EXPECT_TRUE(ended) << "the listener did not see the stop that came before it listened";
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(server_running.load(), 0);
}
