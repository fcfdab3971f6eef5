// Process services that differ between systems: the third stop signal and resource limits.
#pragma once

// The signal that takes the console's Ctrl+Break role (SIGBREAK on Windows, SIGQUIT elsewhere).
extern const int break_signal_number;
// Its name as the "Caught signal ..." line shows it.
extern const char* const break_signal_name;

// Prepares the process for serving: sends to a vanished peer must not end it, and the limit of
// open files is raised as far as the system allows.
void process_prepare_for_serving();
