#include "platform/thread_system.h"

#include <cstdint>
#include <malloc.h>
#include <windows.h>

static_assert(sizeof(thread_result) == sizeof(DWORD), "a thread routine returns a DWORD");

namespace {
// The address space reserved for a thread's stack; its pages are committed only as the stack grows
// into them. The deepest request path (the directory listing) needs under 64 KiB; the program's
// default reservation of 2 MiB would cost every idle connection that much address space.
constexpr SIZE_T thread_stack_reservation = 256 * 1024;
} // namespace

int thread_start_system(system_routine routine, void* arg)
{
    HANDLE thread = CreateThread(nullptr, thread_stack_reservation, routine, arg,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        return -1;
    // The handle is closed at once: a thread that is to be waited for is opened again then.
    CloseHandle(thread);
    return 0;
}

std::uintptr_t thread_system_self()
{
    return GetCurrentThreadId();
}

std::uintptr_t thread_system_hold(std::uintptr_t self)
{
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(self));
    return reinterpret_cast<std::uintptr_t>(thread);
}

bool thread_system_wait_end(std::uintptr_t held, int wait_ms)
{
    HANDLE thread = reinterpret_cast<HANDLE>(held);
    if (thread == nullptr)
        return false;
    bool ended = WaitForSingleObject(thread, wait_ms < 0 ? 0 : static_cast<DWORD>(wait_ms)) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

void thread_system_let_go()
{
    // The thread's handle was closed when it started: nothing holds it.
}

void system_release_stack_below()
{
    // The system frees the whole stack of a thread that ends.
}

void system_release_free_memory()
{
    _heapmin();
}

int thread_core_count()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    int count = 0;
    for (; process != 0; process &= process - 1)
        count++;
    return count;
}

void thread_sleep_ms(int ms)
{
    Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms));
}
