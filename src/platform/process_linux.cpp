#include "platform/process.h"

#include <csignal>
#include <malloc.h>
#include <sys/resource.h>

const int break_signal_number = SIGQUIT;
const bool windows_path_style = false;
const char* const break_signal_name = "SIGQUIT";

void process_prepare_for_serving()
{
    // sendfile(2) has no MSG_NOSIGNAL; a peer that has gone away must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // One heap for all threads. With a heap per core (the C library's default), each keeps the top
    // its threads left free, out of reach of the trim that gives memory back after a burst of
    // connections; the small blocks a connection thread takes come from its own cache anyway.
    mallopt(M_ARENA_MAX, 1);
}

char** process_arguments(int argc, char** argv, int* out_argc)
{
    // The arguments arrive as the bytes they were given; UTF-8 paths need no conversion.
    *out_argc = argc;
    return argv;
}
