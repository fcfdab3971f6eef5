// The log: one shared stream that every part writes its lines to, each line kept whole.
#pragma once
#include "platform/fs.h"

enum log_open_result {
    log_open_ok,          // the log file is open, or logging is off
    log_open_on_stdout,   // the console program: the file could not be opened, the log is standard output
    log_open_unavailable, // the windowless program: the file could not be opened and it has no output
};

// Opens the log file for appending (UTF-8 path). When it cannot be opened, the console program warns
// and falls back to standard output; the windowless program shows the path and the system's reason
// in a "Critical" box. Does nothing when logging is off.
log_open_result log_open(const char* path);
// Writes one line and hands it to the system; dropped while the log is closed.
void log_write(const char* line);
// "Critical: " + message, in the log and on standard error (a "Critical" box in the windowless program).
void log_critical(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Error: " + message, in the log only.
void log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A plain line in the log, echoed on standard output by the console program.
void log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An access record, in the log only.
void log_access(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushes and closes the log; every later line is dropped.
void log_close();
// The identity of the log file, taken once as log_open opened it; none when the log is no file of its
// own (logging off, or standard output).
const file_identity* log_file_identity();
