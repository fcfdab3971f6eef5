// The process-wide settings, the run flag and the command line that fills them.
#pragma once
#include <atomic>
#include <cstddef>

struct settings_record {
    int port;                   // 1 to 65535
    const char* interface_addr; // dotted IPv4 text; may be none (all interfaces)
    const char* log_path;
    const char* doc_root;
    int logging_enabled;
    int no_dir_list;
    const char* default_doc;
    int show_server_name;
};

// Written by the command line before any thread starts; read-only afterwards.
extern settings_record server_settings;
// 1 until a stop signal clears it: the listener accepts while it is set, from start-up on.
extern std::atomic<int> server_running;
// The stop signals caught and not yet written to the log, as bits the shell's handlers set.
extern std::atomic<int> caught_signals;

// Sets the run flag and forgets the caught signals, as at start-up (the tests start afresh with it).
void signal_state_reset();
// The server's name and version.
extern const char server_string[];

enum parse_outcome { parse_accepted, parse_usage, parse_unknown_parameter, parse_bad_port, parse_invalid_root };

// 1 if `arg` names the option `name` with one of the prefixes "/", "--" or "-", else 0.
int match_option(const char* arg, const char* name);

// Fills `out` from the arguments; on anything but parse_accepted, `*offending` is the argument
// or value at fault (none for a help request).
parse_outcome parse_arguments(int argc, char** argv, settings_record* out, const char** offending);

// Writes the usage text for program name `argv0` into out (snprintf contract); returns its full length.
int format_usage(char* out, std::size_t size, const char* argv0);

// Fills server_settings; returns only when every argument was accepted, otherwise shows the usage
// text or the error and ends the process with status 0.
void parse_command_line(int argc, char** argv);
