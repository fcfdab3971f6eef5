// The process-wide settings and their defaults, the run flag and the caught stop signals: what every
// layer may read.
#pragma once
#include <atomic>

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

// What every setting is when no argument changes it; the usage text shows the same values.
inline constexpr settings_record default_settings = {8080, nullptr, "quarrydock.log", ".", 1, 0, "index.html", 1};

// Written by the command line before any thread starts; read-only afterwards.
extern settings_record server_settings;
// 1 until a stop signal clears it: the listener accepts while it is set, from start-up on.
extern std::atomic<int> server_running;
// The stop signals caught and not yet written to the log, as bits the shell's handlers set.
extern std::atomic<int> caught_signals;

// Sets the run flag and forgets the caught signals, as at start-up (the tests start afresh with it).
void signal_state_reset();
// The server's name and version; the program defines it from the project's version.
extern const char server_string[];
