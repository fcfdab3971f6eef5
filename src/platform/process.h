// Process services that differ between systems: the arguments and the style of the paths they name,
// the third stop signal and resource limits.
#pragma once

// The signal that takes the console's Ctrl+Break role (SIGBREAK on Windows, SIGQUIT elsewhere).
extern const int break_signal_number;
// Its name as the "Caught signal ..." line shows it.
extern const char* const break_signal_name;

// Whether the system writes paths in the Windows style (drive letters; "\" and "/" both separate)
// rather than the POSIX style.
extern const bool windows_path_style;

// Prepares the process for serving: sends to a vanished peer must not end it, and the limit of
// open files is raised as far as the system allows.
void process_prepare_for_serving();

// The program's arguments as UTF-8 text. Where the system keeps the command line in UTF-16 (Windows),
// it is split again from there and converted, so that arguments outside the ANSI code page survive;
// if that fails, or on other systems, argv itself is given back. *out_argc receives the count. The
// vector and its strings live as long as the process.
char** process_arguments(int argc, char** argv, int* out_argc);
