// The command line: the options that fill the settings record, and the usage text.
#pragma once
#include "base/settings.h"

#include <cstddef>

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
