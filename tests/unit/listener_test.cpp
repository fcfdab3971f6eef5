#include "net/listener.h"
#include "shell/settings.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

// A stop signal that comes during start-up, before the listener has set the run flag, still stops it.
TEST(Listener, StopRequestedBeforeListeningStillStops)
{
    handle_sigint(SIGINT);
    ASSERT_TRUE(stop_requested());
    auto result = std::async(std::launch::async, [] { return run_listener("127.0.0.1", 0); });
    bool ended = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended)
        handle_sigterm(SIGTERM); // the flag was lost: stop the listener so that the test can end
    EXPECT_TRUE(ended) << "the listener did not see the stop that came before it listened";
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(server_running.load(), 0);
}
