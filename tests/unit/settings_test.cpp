#include "base/settings.h"

#include <gtest/gtest.h>

// The reset puts the run state back as at start-up, whatever the stops before it left.
TEST(RunState, ResetSetsTheRunFlagAndForgetsTheCaughtSignals)
{
    struct row {
        const char* label;
        int running;
        int caught;
    } rows[] = {
        {"as at start-up", 1, 0},
        {"stopped by one signal", 0, 1},
        {"stopped by every signal", 0, 7},
        {"running with a signal left unwritten", 1, 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        server_running.store(r.running);
        caught_signals.store(r.caught);
        signal_state_reset();
        EXPECT_EQ(server_running.load(), 1);
        EXPECT_EQ(caught_signals.load(), 0);
    }
}
