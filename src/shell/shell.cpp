#include "shell/shell.h"

#include "net/listener.h"
#include "platform/socket.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "shell/command_line.h"
#include "base/log.h"
#include "base/settings.h"
#include "base/variant.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {
// Bits of caught_signals, one per stop signal.
constexpr int caught_int = 1, caught_term = 2, caught_break = 4;

const char copyright_notice[] = "Copyright (c) 2026 The Quarrydock developers";
const char contact_address[] = "developers@quarrydock.invalid";

// A handler may run on the interrupted thread, where the log may not be written: it only notes.
void note_signal(int sig, int bit)
{
    caught_signals.fetch_or(bit);
    server_running.store(0);
    std::signal(sig, SIG_IGN);
}
} // namespace

void handle_sigint(int sig) { note_signal(sig, caught_int); }
void handle_sigterm(int sig) { note_signal(sig, caught_term); }
void handle_sigbreak(int sig) { note_signal(sig, caught_break); }

void log_caught_signals()
{
    int bits = caught_signals.exchange(0);
    if (bits & caught_int)
        log_message("Caught signal SIGINT");
    if (bits & caught_term)
        log_message("Caught signal SIGTERM");
    if (bits & caught_break)
        log_message("Caught signal %s", break_signal_name);
}

void on_process_exit()
{
    sock_cleanup();
    log_caught_signals();
    log_message("--- %s terminated cleanly ---", server_string);
    log_close();
}

int shell_main(int argc, char** argv)
{
    parse_command_line(argc, argv);
    if (std::atexit(on_process_exit) != 0) {
        if (gui_build)
            message_box("Critical", "Cannot set exit function", message_icon_error);
        else
            std::fputs("Critical: Cannot set exit function\n", stderr);
        return 1;
    }
    std::signal(SIGINT, handle_sigint);
    std::signal(SIGTERM, handle_sigterm);
    std::signal(break_signal_number, handle_sigbreak);
    process_prepare_for_serving();
    // The windowless program stops here, before the banner, when it would lose every line.
    if (log_open(server_settings.log_path) == log_open_unavailable)
        return 1;
    log_message("--- %s starting ---", server_string);
    log_message("--- %s", "A zero-configuration static-file web server");
    log_message("--- %s", copyright_notice);
    log_message("--- E-Mail: %s", contact_address);
    u8_chdir(server_settings.doc_root);
    // The socket library is started here once and released by on_process_exit, when no thread
    // uses a socket any more: the listener and the closer take it as started.
    int status = -1;
    int rc = sock_startup();
    if (rc != 0)
        log_critical("WSAStartup failed with error %d", rc);
    else
        status = run_listener(server_settings.interface_addr, static_cast<unsigned short>(server_settings.port));
    log_caught_signals();
    return status;
}
