/*
 * Defines the process-wide state; the reset restores both atomics, not the settings.
 */
#include "base/settings.h"

settings_record server_settings = default_settings;
std::atomic<int> server_running{1};
std::atomic<int> caught_signals{0};

void signal_state_reset()
{
    caught_signals.store(0);
    server_running.store(1);
}
