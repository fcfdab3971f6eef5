// The stop signals that Wine cannot deliver from outside (SIGTERM, SIGBREAK) raised inside the process.
// Each test starts from the signal state of start-up (signal_state_reset).
#include "net/listener.h"
#include "platform/fs.h"
#include "platform/fs_win32.h"
#include "base/log.h"
#include "base/settings.h"
#include "platform/socket.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <winsock2.h>
#include <windows.h>

namespace fs = std::filesystem;

namespace {
// One stop signal and what to expect of it: `number` is what the test raises, and `line` is the
// log text without its line end, which the check adds as "\r\n".
struct signal_row {
    const char* label;
    int number;
    const char* line;
};

// The lines that log_caught_signals writes, read back from a log file of their own.
std::string caught_lines()
{
    std::error_code ec;
    // The process id in the name keeps test processes that run at the same time off each other's
    // file.
    fs::path path = fs::temp_directory_path(ec) / (L"qd-win-signal-" + std::to_wstring(GetCurrentProcessId()) + L".log");
    fs::remove(path, ec);
    server_settings.logging_enabled = 1;
    char* utf8_path = wide_to_utf8(path.c_str());
    log_open(utf8_path);
    log_caught_signals();
    // The log is closed before it is read, and the reader before the removal: Windows normally
    // refuses to delete a file that is still open.
    log_close();
    std::free(utf8_path);
    // Binary mode keeps "\r\n" as written; text mode would turn it into "\n" and the comparison
    // would fail.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    fs::remove(path, ec);
    return text;
}

void install_handlers()
{
    std::signal(SIGINT, handle_sigint);
    std::signal(SIGTERM, handle_sigterm);
    std::signal(SIGBREAK, handle_sigbreak);
}

// The handler now in force for `sig` (reading it means setting it, so it is put back).
void (*handler_of(int sig))(int)
{
    void (*current)(int) = std::signal(sig, SIG_IGN);
    std::signal(sig, current);
    return current;
}

void raise_stops_and_is_ignored_once_caught(const signal_row& row)
{
    signal_state_reset();
    install_handlers();

    // raise runs the handler on this thread before it returns, so the checks below need no
    // waiting.
    ASSERT_EQ(std::raise(row.number), 0);
    EXPECT_NE(caught_signals.load(), 0);
    EXPECT_EQ(server_running.load(), 0);
    // The Windows runtime sets a signal back to its default action before it calls the handler, so
    // SIG_IGN here can only come from code that ran since the raise.
    EXPECT_EQ(handler_of(row.number), SIG_IGN) << "a repeat of the same signal is ignored";
    for (int other : {SIGINT, SIGTERM, SIGBREAK}) {
        if (other == row.number)
            continue;
        EXPECT_NE(handler_of(other), SIG_IGN) << "signal " << other << " keeps its handler";
    }

    // The repeat reaches no handler and does not end the process.
    server_running.store(1);
    // The flag was set back to 1 by hand, so a second run of the stop handler would show as 0.
    ASSERT_EQ(std::raise(row.number), 0);
    EXPECT_EQ(server_running.load(), 1);
    EXPECT_EQ(caught_lines(), std::string(row.line) + "\r\n") << "one line for the signal, though it came twice";
}

// Binds to port 0, so that the system picks a port, and reads the choice back. The socket is
// closed before returning so that the listener can bind the port; -1 means that a step failed.
int free_port()
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    closesocket(s);
    return port;
}

// The signal raised while the listener waits on another thread stops it cleanly.
void raise_stops_a_running_listener(const signal_row& row)
{
    signal_state_reset();
    install_handlers();
    int port = free_port();
    ASSERT_GT(port, 0);

    server_settings.logging_enabled = 0;
    // The async policy forces a thread of its own; a deferred call would not start until the
    // result was asked for.
    auto result = std::async(std::launch::async, [port] {
        return run_listener("127.0.0.1", static_cast<unsigned short>(port));
    });
    bool listening = false;
    // Tries to connect until the listener answers: up to 200 tries with 50 ms pauses, so about 10
    // s of pauses at most.
    for (int i = 0; i < 200 && !listening; i++) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<u_short>(port));
        listening = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        closesocket(s);
        if (!listening)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << "the listener did not start";
    EXPECT_EQ(server_running.load(), 1);
    ASSERT_EQ(std::raise(row.number), 0);
    // The wait is bounded because get() alone would block for as long as the listener kept
    // running.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the listener did not stop";
    EXPECT_EQ(result.get(), 0) << "a clean stop";
}

const signal_row sigterm_row = {"SIGTERM", SIGTERM, "Caught signal SIGTERM"};
const signal_row sigbreak_row = {"SIGBREAK", SIGBREAK, "Caught signal SIGBREAK"};
} // namespace

TEST(StopSignal, SigtermStopsAndIsIgnoredOnceCaught) { raise_stops_and_is_ignored_once_caught(sigterm_row); }
TEST(StopSignal, SigbreakStopsAndIsIgnoredOnceCaught) { raise_stops_and_is_ignored_once_caught(sigbreak_row); }
TEST(StopSignal, SigtermStopsARunningListener) { raise_stops_a_running_listener(sigterm_row); }
TEST(StopSignal, SigbreakStopsARunningListener) { raise_stops_a_running_listener(sigbreak_row); }
