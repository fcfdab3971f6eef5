#include "platform/thread_system.h"

#include <malloc.h>
#include <windows.h>

static_assert(sizeof(thread_result) == sizeof(DWORD), "a thread routine returns a DWORD");

namespace {
// The address space reserved for a thread's stack; its pages are committed only as the stack grows
// into them. The deepest request path (the directory listing) needs under 64 KiB; the program's
// default reservation of 2 MiB would cost every idle connection that much address space.
constexpr SIZE_T thread_stack_reservation = 256 * 1024;
} // namespace

int thread_start_system(thread_routine routine, void* arg)
{
    HANDLE thread = CreateThread(nullptr, thread_stack_reservation, routine, arg,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr)
        return -1;
    // Nobody waits for the thread: the handle is closed at once and the thread runs on by itself.
    CloseHandle(thread);
    return 0;
}

void system_release_stack_below()
{
    // The system frees the whole stack of a thread that ends.
}

void system_release_free_memory()
{
    _heapmin();
}

void thread_sleep_ms(int ms)
{
    Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms));
}
