#include "platform/thread.h"

#include <csignal>
#include <ctime>
#include <pthread.h>

namespace {
// The deepest request path keeps well under 64 KiB of buffers on its stack.
constexpr size_t connection_stack_size = 256 * 1024;
}

int thread_start(thread_routine routine, void* arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, connection_stack_size);
    // The new thread starts with every signal blocked, so that stop signals reach the listener's thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t id;
    int rc = pthread_create(&id, &attr, routine, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

void thread_sleep_ms(int ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}
