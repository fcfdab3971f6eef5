#include "platform/process.h"

#include "platform/fs_win32.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <windows.h>
#include <shellapi.h>

const int break_signal_number = SIGBREAK;
const bool windows_path_style = true;
const char* const break_signal_name = "SIGBREAK";

void process_prepare_for_serving()
{
    // A send to a vanished peer fails with an error and raises nothing; Windows has no limit on
    // sockets per process that could be raised here. The runtime's open streams are limited, to
    // 512 at start: every open file of a connection is a stream, so the limit is raised to the
    // largest the runtime accepts (8192 in the UCRT, 2048 in msvcrt.dll); a refused size is
    // answered with -1 and leaves the limit as it was.
    constexpr int widest_stream_limit = 8192;
    constexpr int starting_stream_limit = 512;
    for (int limit = widest_stream_limit; limit > starting_stream_limit; limit /= 2)
        if (_setmaxstdio(limit) == limit)
            break;
}

char** process_arguments(int argc, char** argv, int* out_argc)
{
    *out_argc = argc;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return argv;
    auto** table = static_cast<char**>(std::calloc(static_cast<std::size_t>(count) + 1, sizeof(char*)));
    int converted = table != nullptr;
    for (int i = 0; converted && i < count; i++) {
        table[i] = wide_to_utf8(wide[i]);
        converted = table[i] != nullptr;
    }
    LocalFree(wide);
    if (!converted) {
        // The runtime's own arguments in the ANSI code page stand in.
        if (table != nullptr)
            for (int i = 0; i < count; i++)
                std::free(table[i]);
        std::free(table);
        return argv;
    }
    *out_argc = count;
    return table;
}
