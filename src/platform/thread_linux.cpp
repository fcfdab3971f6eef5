#include "platform/thread_system.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

// Threads end only after they have stayed parked for a while (platform/thread.cpp), so a new thread
// is started only when more run at once than ever before within that time: the C library's own
// stacks serve, and it gives their pages back when a thread ends. Threads start joinable: one that
// ends by itself detaches itself first, one told to end at the stop is joined.

namespace {
// The deepest request path (the directory listing) needs under 64 KiB; the library's default of
// 8 MiB would cost every connection that much address space.
constexpr std::size_t connection_stack_size = 256 * 1024;

// Adds a loaded object's thread-local block to the total in `data`.
int add_tls_block(dl_phdr_info* info, std::size_t, void* data)
{
    for (int i = 0; i < info->dlpi_phnum; i++)
        if (info->dlpi_phdr[i].p_type == PT_TLS)
            *static_cast<std::size_t*>(data) += info->dlpi_phdr[i].p_memsz + info->dlpi_phdr[i].p_align;
    return 0;
}

// The C library puts a thread's descriptor and static thread-local storage at the top of the stack
// it maps, inside the size asked for: the room they take (a sanitizer's runtime keeps a large block
// there), on top of the stack the thread itself needs. The descriptor and the library's reserve fit
// in 16 KiB.
std::size_t measure_tls_room()
{
    std::size_t blocks = 0;
    dl_iterate_phdr(add_tls_block, &blocks);
    long page = sysconf(_SC_PAGESIZE);
    std::size_t unit = page > 0 ? static_cast<std::size_t>(page) : 4096;
    return (blocks + 16 * 1024 + unit - 1) / unit * unit;
}

std::size_t tls_room()
{
    static const std::size_t room = measure_tls_room();
    return room;
}
} // namespace

int thread_start_system(system_routine routine, void* arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return -1;
    // The new thread starts with every signal blocked, so that stop signals reach the listener's thread.
    sigset_t all;
    sigfillset(&all);
    int rc = -1;
    pthread_t thread;
    if (pthread_attr_setstacksize(&attr, connection_stack_size + tls_room()) == 0
        && pthread_attr_setsigmask_np(&attr, &all) == 0)
        rc = pthread_create(&thread, &attr, routine, arg);
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

std::uintptr_t thread_system_self()
{
    return static_cast<std::uintptr_t>(pthread_self());
}

std::uintptr_t thread_system_hold(std::uintptr_t self)
{
    return self;
}

bool thread_system_wait_end(std::uintptr_t held, int wait_ms)
{
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += wait_ms / 1000;
    until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(static_cast<pthread_t>(held), nullptr, &until) == 0;
}

void thread_system_let_go()
{
    pthread_detach(pthread_self());
}

void system_release_stack_below()
{
    // The C library keeps the stacks of ended threads for new ones, and of each it gives back only
    // what lies more than 16 KiB below the frame it ends in: the deep frames of a request stay. Here
    // all below this frame goes, but for one page of room for the calls still to come.
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void* low = nullptr;
    std::size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return;
    volatile char here = 0;
    std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::uintptr_t bottom = reinterpret_cast<std::uintptr_t>(low);
    std::uintptr_t below = (reinterpret_cast<std::uintptr_t>(&here) & ~(page - 1)) - page;
    if (below > bottom && below - bottom < size)
        madvise(low, below - bottom, MADV_DONTNEED);
}

void system_release_free_memory()
{
    // Small blocks freed by threads that have ended sit unmerged between the large ones, which keeps
    // the heaps from shrinking by themselves; the trim merges them and gives back every free page.
    malloc_trim(0);
}

int thread_core_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

void thread_sleep_ms(int ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}
