// The process around the server: start-up, the stop signals and the shutdown work.
#pragma once

// The whole life of the server after the arguments are known: returns the exit status.
int shell_main(int argc, char** argv);

// Stop-signal handlers: each notes its signal, clears server_running and ignores a repeat.
void handle_sigint(int sig);
void handle_sigterm(int sig);
void handle_sigbreak(int sig);

// Writes a "Caught signal ..." line for every stop signal noted since the last call.
void log_caught_signals();

// The shutdown work run at exit: the termination line, then the log is closed.
void on_process_exit();
