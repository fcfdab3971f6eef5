// The listener tests' fixture: the process state as at start-up around each test, and the closer
// started before it; the threads that probed the listener waited for after it.
#pragma once
#include "net/closer.h"
#include "platform/thread.h"
#include "base/settings.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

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
